#include "webshell/window/history_keys.h"

namespace webshell::detail {

namespace {

// Modifiers that leave a key what it is: Num Lock, Caps Lock and the like.
constexpr guint kChordModifiers = GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK |
                                  GDK_MOD4_MASK | GDK_SUPER_MASK | GDK_HYPER_MASK | GDK_META_MASK;

// The X server's numbers for the mouse's side buttons.
constexpr guint kBackButton = 8;
constexpr guint kForwardButton = 9;

bool step(WebKitWebView* web_view, HistoryStep to) {
  switch (to) {
    case HistoryStep::None:
      return false;
    case HistoryStep::Back:
      if (webkit_web_view_can_go_back(web_view)) webkit_web_view_go_back(web_view);
      return true;
    case HistoryStep::Forward:
      if (webkit_web_view_can_go_forward(web_view)) webkit_web_view_go_forward(web_view);
      return true;
  }
  return false;
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  return step(WEBKIT_WEB_VIEW(data),
              history_key_step(event->keyval, static_cast<GdkModifierType>(event->state)));
}

// Both the press and its release are the shell's, so the page sees neither; a double click
// arrives as two presses and a GDK_2BUTTON_PRESS, which is one of them again.
gboolean on_button(GtkWidget* widget, GdkEventButton* event, gpointer) {
  HistoryStep to = history_button_step(event->button);
  if (to == HistoryStep::None) return FALSE;
  if (event->type == GDK_BUTTON_PRESS) step(WEBKIT_WEB_VIEW(widget), to);
  return TRUE;
}

}  // namespace

HistoryStep history_key_step(guint keyval, GdkModifierType modifiers) {
  guint chord = modifiers & kChordModifiers;
  switch (keyval) {
    case GDK_KEY_Back:
      return chord == 0 ? HistoryStep::Back : HistoryStep::None;
    case GDK_KEY_Forward:
      return chord == 0 ? HistoryStep::Forward : HistoryStep::None;
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left:
      return chord == GDK_MOD1_MASK ? HistoryStep::Back : HistoryStep::None;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right:
      return chord == GDK_MOD1_MASK ? HistoryStep::Forward : HistoryStep::None;
    default:
      return HistoryStep::None;
  }
}

HistoryStep history_button_step(guint button) {
  if (button == kBackButton) return HistoryStep::Back;
  if (button == kForwardButton) return HistoryStep::Forward;
  return HistoryStep::None;
}

void attach_history_keys(GtkWindow* window, WebKitWebView* web_view) {
  // On the window, ahead of the web view, as the page keys are: whatever has the focus.
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), web_view);
  // Ahead of the web view's own handler, which would hand the buttons to the page.
  g_signal_connect(web_view, "button-press-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(web_view, "button-release-event", G_CALLBACK(on_button), nullptr);
}

}  // namespace webshell::detail
