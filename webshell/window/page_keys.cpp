#include "webshell/window/page_keys.h"

#include <cmath>
#include <string>

#include "webshell/app_core.h"
#include "webshell/window/page_zoom.h"

namespace webshell::detail {

namespace {

// Modifiers that make a key some other shortcut (Alt, the logo keys).
constexpr guint kForeignModifiers =
    GDK_MOD1_MASK | GDK_MOD4_MASK | GDK_SUPER_MASK | GDK_HYPER_MASK | GDK_META_MASK;

struct PageInput {
  AppCore* core;
  WebKitWebView* web_view;
  // Smooth wheel motion not yet worth a zoom step.
  double pending_wheel = 0;
};

// None for a web context that keeps no website data: the level then lasts
// until the program ends.
const char* storage_directory(AppCore& core) {
  const char* directory = webkit_website_data_manager_get_base_data_directory(
      webkit_web_context_get_website_data_manager(core.web_context()));
  return directory && *directory ? directory : nullptr;
}

int kept_zoom(AppCore& core) {
  auto& zoom = core.page_zoom();
  if (!zoom) {
    const char* directory = storage_directory(core);
    zoom = directory ? read_zoom(directory) : kDefaultZoomPercent;
  }
  return *zoom;
}

void set_zoom(AppCore& core, int percent) {
  auto& zoom = core.page_zoom();
  bool changed = zoom != percent;
  zoom = percent;
  for (const auto& record : core.windows())
    if (record->web_view) webkit_web_view_set_zoom_level(record->web_view, percent / 100.0);
  // A level that cannot be kept still holds until the program ends; there is
  // nothing the user could do about it here.
  const char* directory = storage_directory(core);
  if (changed && directory) (void)write_zoom(directory, percent);
}

}  // namespace

// On a layout without Latin letters (Persian, say) Ctrl+R gives another
// letter; as browsers do, the key is then read on a Latin group of the keymap.
guint latin_keyval(const GdkEventKey* event) {
  guint keyval = event->keyval;
  bool latin_or_function = keyval < 0x100 || (keyval >= 0xfe00 && keyval < 0x1000000);
  if (latin_or_function || !event->window) return keyval;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
  GdkKeymapKey* keys = nullptr;
  guint* keyvals = nullptr;
  gint count = 0;
  if (!gdk_keymap_get_entries_for_keycode(keymap, event->hardware_keycode, &keys, &keyvals, &count))
    return keyval;
  int level = (event->state & GDK_SHIFT_MASK) ? 1 : 0;
  for (gint i = 0; i < count; ++i) {
    if (keyvals[i] < 0x100 && keys[i].level == level) {
      keyval = keyvals[i];
      break;
    }
  }
  g_free(keys);
  g_free(keyvals);
  return keyval;
}

namespace {

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* input = static_cast<PageInput*>(data);
  auto state = static_cast<GdkModifierType>(event->state);
  PageAction action = page_key_action(event->keyval, state);
  if (action == PageAction::None) action = page_key_action(latin_keyval(event), state);
  AppCore& core = *input->core;
  switch (action) {
    case PageAction::None:
      return FALSE;
    case PageAction::Reload:
      webkit_web_view_reload(input->web_view);
      break;
    case PageAction::ReloadBypassingCache:
      webkit_web_view_reload_bypass_cache(input->web_view);
      break;
    case PageAction::ZoomIn:
      set_zoom(core, zoom_in(kept_zoom(core)));
      break;
    case PageAction::ZoomOut:
      set_zoom(core, zoom_out(kept_zoom(core)));
      break;
    case PageAction::ZoomReset:
      set_zoom(core, kDefaultZoomPercent);
      break;
  }
  return TRUE;
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
  if ((event->state & GDK_CONTROL_MASK) == 0 || (event->state & kForeignModifiers) != 0)
    return FALSE;
  auto* input = static_cast<PageInput*>(data);
  int steps = 0;
  switch (event->direction) {
    case GDK_SCROLL_UP:
      steps = 1;
      break;
    case GDK_SCROLL_DOWN:
      steps = -1;
      break;
    case GDK_SCROLL_SMOOTH:
      // One notch of a wheel is 1.0; a touchpad sends fractions of it.
      input->pending_wheel -= event->delta_y;
      steps = static_cast<int>(std::trunc(input->pending_wheel));
      input->pending_wheel -= steps;
      break;
    default:
      return FALSE;
  }
  AppCore& core = *input->core;
  int percent = kept_zoom(core);
  for (; steps > 0; --steps) percent = zoom_in(percent);
  for (; steps < 0; ++steps) percent = zoom_out(percent);
  if (percent != kept_zoom(core)) set_zoom(core, percent);
  return TRUE;
}

}  // namespace

PageAction page_key_action(guint keyval, GdkModifierType modifiers) {
  if (modifiers & kForeignModifiers) return PageAction::None;
  bool control = modifiers & GDK_CONTROL_MASK;
  bool shift = modifiers & GDK_SHIFT_MASK;
  if (keyval == GDK_KEY_F5)
    return control || shift ? PageAction::ReloadBypassingCache : PageAction::Reload;
  if (!control) return PageAction::None;
  switch (gdk_keyval_to_lower(keyval)) {
    case GDK_KEY_r:
      return shift ? PageAction::ReloadBypassingCache : PageAction::Reload;
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      return PageAction::ZoomIn;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      return PageAction::ZoomOut;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      return PageAction::ZoomReset;
    default:
      return PageAction::None;
  }
}

void attach_page_keys(AppCore& core, GtkWindow* window, WebKitWebView* web_view) {
  webkit_web_view_set_zoom_level(web_view, kept_zoom(core) / 100.0);
  auto* input = new PageInput{&core, web_view};
  // On the window, ahead of the web view: the page sees none of these keys,
  // as in a browser, whatever has the focus.
  g_signal_connect_data(
      window, "key-press-event", G_CALLBACK(on_key_press), input,
      [](gpointer data, GClosure*) { delete static_cast<PageInput*>(data); },
      static_cast<GConnectFlags>(0));
  g_signal_connect(web_view, "scroll-event", G_CALLBACK(on_scroll), input);
}

}  // namespace webshell::detail
