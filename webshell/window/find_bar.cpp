/*
 * Builds a hidden search bar for a window and drives WebKit's find controller from it. Searches
 * asked for by keys, buttons or edits all go through find_text, which starts a search or steps on,
 * depending on whether the text equals the one already searched for. The engine answers later
 * through signals, which set the count and the entry's error look. One record per window holds the
 * widgets and this state, and it lives as long as the window's key handler.
 */
#include "webshell/window/find_bar.h"

#include "webshell/core/ui_text.h"
#include "webshell/window/page_keys.h"

namespace webshell::detail {

namespace {

// The lock keys are left out, so they do not change what a key combination means.
constexpr guint kChordModifiers = GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK |
                                  GDK_MOD4_MASK | GDK_SUPER_MASK | GDK_HYPER_MASK | GDK_META_MASK;
// Counting stops here: past it the number tells the reader nothing more.
constexpr unsigned kMatchLimit = 1000;
// With wrap-around, a step past the last match goes on from the first one.
constexpr guint32 kOptions = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;

struct FindBar {
  // Takes its own references to the view and its controller, so the destructor can still
  // disconnect from them if the window lets go of the view first. The window itself is only
  // borrowed.
  FindBar(GtkWindow* window, WebKitWebView* web_view)
      : window(window),
        web_view(WEBKIT_WEB_VIEW(g_object_ref(web_view))),
        controller(
            WEBKIT_FIND_CONTROLLER(g_object_ref(webkit_web_view_get_find_controller(web_view)))) {}
  // The bar goes with its window; the view and its controller may outlast it a moment.
  ~FindBar() {
    // Handlers are matched by their data pointer, this record, which covers those that
    // watch_search connects. They go before the references do, as an unref may free the object.
    g_signal_handlers_disconnect_by_data(controller, this);
    g_signal_handlers_disconnect_by_data(web_view, this);
    g_object_unref(controller);
    g_object_unref(web_view);
  }
  // A copy would release the same references twice.
  FindBar(const FindBar&) = delete;
  FindBar& operator=(const FindBar&) = delete;

  GtkWindow* window = nullptr;
  WebKitWebView* web_view = nullptr;
  WebKitFindController* controller = nullptr;
  GtkWidget* bar = nullptr;
  GtkWidget* entry = nullptr;
  GtkWidget* count = nullptr;
  // The text the engine now searches for: empty when no search is on, so the next one starts
  // anew.
  std::string searching;
  // The last text looked for, which F3 finds again with the bar closed.
  std::string last;
};

std::string entry_text(const FindBar& find) {
  return gtk_entry_get_text(GTK_ENTRY(find.entry));
}

void show_count(FindBar& find, const std::string& text) {
  gtk_label_set_text(GTK_LABEL(find.count), text.c_str());
}

void mark_failure(FindBar& find, bool failed) {
  GtkStyleContext* style = gtk_widget_get_style_context(find.entry);
  if (failed)
    gtk_style_context_add_class(style, GTK_STYLE_CLASS_ERROR);
  else
    gtk_style_context_remove_class(style, GTK_STYLE_CLASS_ERROR);
}

void stop_search(FindBar& find) {
  if (!find.searching.empty()) webkit_find_controller_search_finish(find.controller);
  // Emptying this also makes the count and failure handlers drop answers that arrive late.
  find.searching.clear();
  show_count(find, "");
  mark_failure(find, false);
}

// Finds `text` after (or before) the current match: a new text starts a search and a count,
// the same one steps on to the next match.
void find_text(FindBar& find, const std::string& text, bool backwards) {
  // An empty text leaves `last` alone, so F3 still has the earlier text once the bar is closed.
  if (text.empty()) {
    stop_search(find);
    return;
  }
  // `text` may be `last` itself, as step passes it; assigning a string to itself leaves it
  // unchanged.
  find.last = text;
  if (text == find.searching) {
    if (backwards)
      webkit_find_controller_search_previous(find.controller);
    else
      webkit_find_controller_search_next(find.controller);
    return;
  }
  // Set before the engine is asked, because the count and failure handlers ignore answers while it
  // is empty. A first call with "cat" gets here; a second one with "cat" takes the branch above
  // and leaves the count as it is.
  find.searching = text;
  guint32 options = kOptions | (backwards ? WEBKIT_FIND_OPTIONS_BACKWARDS : 0);
  webkit_find_controller_search(find.controller, text.c_str(), options, kMatchLimit);
  // The number of matches depends on neither direction nor wrapping, so those options are left
  // out. It arrives through "counted-matches".
  webkit_find_controller_count_matches(find.controller, text.c_str(),
                                       WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE, kMatchLimit);
}

void open_bar(FindBar& find) {
  gtk_widget_show(find.bar);
  gtk_widget_grab_focus(find.entry);  // selects what the entry holds, to type over it
}

// `last` survives the closing. As stop_search empties `searching`, the next F3 starts a fresh
// search for that text, and the one after it steps on.
void close_bar(FindBar& find) {
  stop_search(find);
  // The page first, so hiding the bar never leaves the window without a focus.
  gtk_widget_grab_focus(GTK_WIDGET(find.web_view));
  gtk_widget_hide(find.bar);
}

// The bar's buttons count as well as its entry. A hidden bar gives false, and so does a window
// with no focused widget.
bool focus_in_bar(const FindBar& find) {
  GtkWidget* focus = gtk_window_get_focus(find.window);
  return gtk_widget_get_visible(find.bar) && focus &&
         (focus == find.bar || gtk_widget_is_ancestor(focus, find.bar));
}

// While the bar is visible its entry decides, even when empty, which ends the search. Otherwise
// the last text is used, and with none yet the bar opens to ask for one.
void step(FindBar& find, bool backwards) {
  if (gtk_widget_get_visible(find.bar)) {
    find_text(find, entry_text(find), backwards);
  } else if (!find.last.empty()) {
    find_text(find, find.last, backwards);
  } else {
    open_bar(find);
  }
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto& find = *static_cast<FindBar*>(data);
  auto state = static_cast<GdkModifierType>(event->state);
  bool in_bar = focus_in_bar(find);
  FindAction action = find_key_action(event->keyval, state, in_bar);
  // The key's own value goes first; the one from latin_keyval is tried only if that means nothing
  // here.
  if (action == FindAction::None) action = find_key_action(latin_keyval(event), state, in_bar);
  switch (action) {
    case FindAction::None:
      return FALSE;
    case FindAction::Open:
      open_bar(find);
      break;
    case FindAction::Next:
      step(find, false);
      break;
    case FindAction::Previous:
      step(find, true);
      break;
    case FindAction::Close:
      close_bar(find);
      break;
  }
  // TRUE ends the event before the window passes it to the focused widget, so Enter in the bar
  // steps once and the entry does not handle it too.
  return TRUE;
}

// An icon has no text of its own, so the name serves both as tooltip and for assistive technology.
GtkWidget* icon_button(const char* icon, const UiText& name) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
  gtk_widget_set_tooltip_text(button, ui_text(name));
  atk_object_set_name(gtk_widget_get_accessible(button), ui_text(name));
  gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
  // A click leaves the focus where it was, so after one in the entry's row the user can go on
  // typing there.
  gtk_widget_set_focus_on_click(button, FALSE);
  return button;
}

// Fills in the record's widget pointers, so it has to run before anything that uses them.
void build_bar(FindBar& find, GtkBox* place) {
  find.bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  g_object_set(find.bar, "margin", 4, nullptr);
  find.entry = gtk_search_entry_new();
  gtk_entry_set_width_chars(GTK_ENTRY(find.entry), 28);
  gtk_entry_set_placeholder_text(GTK_ENTRY(find.entry), ui_text({"Find in page", "جستجو در صفحه"}));
  atk_object_set_name(gtk_widget_get_accessible(find.entry), ui_text({"Find", "جستجو"}));
  GtkWidget* previous = icon_button("go-up-symbolic", {"Previous", "قبلی"});
  GtkWidget* next = icon_button("go-down-symbolic", {"Next", "بعدی"});
  find.count = gtk_label_new("");
  GtkWidget* close = icon_button("window-close-symbolic", {"Close", "بستن"});
  gtk_box_pack_start(GTK_BOX(find.bar), find.entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(find.bar), previous, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(find.bar), next, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(find.bar), find.count, FALSE, FALSE, 6);
  gtk_box_pack_end(GTK_BOX(find.bar), close, FALSE, FALSE, 0);
  // The children are made visible first and the box hidden after, so open_bar need only show the
  // box.
  gtk_widget_show_all(find.bar);
  gtk_widget_hide(find.bar);
  gtk_box_pack_start(place, find.bar, FALSE, FALSE, 0);

  // The handlers keep the record's address, so it must not move, nor be freed while the bar can
  // still signal.
  auto* data = &find;
  g_signal_connect(find.entry, "search-changed", G_CALLBACK(+[](GtkSearchEntry*, gpointer data) {
                     auto& find = *static_cast<FindBar*>(data);
                     // Lets find_text take the text as new. GTK sends this signal a short while
                     // after typing, so Enter may already have searched for the same text; without
                     // the clear this would count as a step to the next match.
                     find.searching.clear();
                     find_text(find, entry_text(find), false);
                   }),
                   data);
  // The entry's own Escape, should one reach it past the window's keys.
  g_signal_connect(find.entry, "stop-search", G_CALLBACK(+[](GtkSearchEntry*, gpointer data) {
                     close_bar(*static_cast<FindBar*>(data));
                   }),
                   data);
  g_signal_connect(previous, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     auto& find = *static_cast<FindBar*>(data);
                     find_text(find, entry_text(find), true);
                   }),
                   data);
  g_signal_connect(next, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     auto& find = *static_cast<FindBar*>(data);
                     find_text(find, entry_text(find), false);
                   }),
                   data);
  g_signal_connect(close, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     close_bar(*static_cast<FindBar*>(data));
                   }),
                   data);
}

// The engine searches in the web process, so these handlers run some time after the call that
// asked, when the state may have changed.
void watch_search(FindBar& find) {
  auto* data = &find;
  g_signal_connect(find.controller, "counted-matches",
                   G_CALLBACK(+[](WebKitFindController*, guint count, gpointer data) {
                     auto& find = *static_cast<FindBar*>(data);
                     // A count that arrives after the search was ended would fill a label already
                     // cleared.
                     if (!find.searching.empty())
                       show_count(find, match_count_text(count, kMatchLimit));
                   }),
                   data);
  g_signal_connect(find.controller, "found-text",
                   G_CALLBACK(+[](WebKitFindController*, guint, gpointer data) {
                     mark_failure(*static_cast<FindBar*>(data), false);
                   }),
                   data);
  g_signal_connect(find.controller, "failed-to-find-text",
                   G_CALLBACK(+[](WebKitFindController*, gpointer data) {
                     auto& find = *static_cast<FindBar*>(data);
                     if (find.searching.empty()) return;
                     mark_failure(find, true);
                     // A count of zero gives the "No matches" text, without waiting for the
                     // engine's count.
                     show_count(find, match_count_text(0, kMatchLimit));
                   }),
                   data);
  // A new document has new matches: the next step searches afresh, and an open bar counts again.
  g_signal_connect(find.web_view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto& find = *static_cast<FindBar*>(data);
                     if (event == WEBKIT_LOAD_COMMITTED) {
                       find.searching.clear();
                       show_count(find, "");
                       mark_failure(find, false);
                     } else if (event == WEBKIT_LOAD_FINISHED && gtk_widget_get_visible(find.bar) &&
                                !entry_text(find).empty()) {
                       find_text(find, entry_text(find), false);
                     }
                   }),
                   data);
}

// Persian text shows Persian digits.
std::string localized_number(unsigned number) {
  std::string digits = std::to_string(number);
  if (!desktop_prefers_persian()) return digits;
  std::string persian;
  // The Persian digits follow one another from U+06F0, so '4' gives U+06F4 and '2' gives U+06F2:
  // 42 becomes ۴۲.
  for (char digit : digits) {
    gunichar c = 0x06F0 + static_cast<gunichar>(digit - '0');
    char bytes[6];
    // g_unichar_to_utf8 writes no terminator; the length it returns, 2 for these digits, says how
    // much of the buffer to append.
    persian.append(bytes, g_unichar_to_utf8(c, bytes));
  }
  return persian;
}

}  // namespace

// Compares the whole chord rather than single bits: Ctrl+F opens the bar, while Ctrl+Shift+F does
// nothing here. With Caps Lock on, the lock bit is masked away, so Ctrl+F still opens it.
FindAction find_key_action(guint keyval, GdkModifierType modifiers, bool in_bar) {
  guint chord = modifiers & kChordModifiers;
  switch (keyval) {
    case GDK_KEY_f:
    case GDK_KEY_F:
      return chord == GDK_CONTROL_MASK ? FindAction::Open : FindAction::None;
    case GDK_KEY_F3:
      if (chord == 0) return FindAction::Next;
      return chord == GDK_SHIFT_MASK ? FindAction::Previous : FindAction::None;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
      if (!in_bar) return FindAction::None;
      if (chord == 0) return FindAction::Next;
      return chord == GDK_SHIFT_MASK ? FindAction::Previous : FindAction::None;
    case GDK_KEY_Escape:
      return in_bar && chord == 0 ? FindAction::Close : FindAction::None;
    default:
      return FindAction::None;
  }
}

std::string match_count_text(unsigned count, unsigned limit) {
  // The limit itself is still an exact count: with a limit of 1000, 1000 gives "1000 matches" and
  // 1001 gives "More than 1000 matches".
  if (count > limit)
    return ui_format({"More than {} matches", "بیش از {} مورد"}, {localized_number(limit)});
  if (count == 0) return ui_text({"No matches", "موردی یافت نشد"});
  if (count == 1) return ui_text({"1 match", "۱ مورد"});
  return ui_format({"{} matches", "{} مورد"}, {localized_number(count)});
}

// The key handler's closure owns the record: GLib calls the deleter once the handler is gone, at
// the latest with the window. build_bar comes before watch_search, whose handlers use the widgets
// it makes.
void attach_find_bar(AppCore&, WindowRecord& window) {
  auto* find = new FindBar(window.window, window.web_view);
  build_bar(*find, window.bars_below);
  watch_search(*find);
  g_signal_connect_data(
      window.window, "key-press-event", G_CALLBACK(on_key_press), find,
      [](gpointer data, GClosure*) { delete static_cast<FindBar*>(data); },
      static_cast<GConnectFlags>(0));
}

}  // namespace webshell::detail
