#pragma once

// Back and forward in a window's history, as in a browser: Alt+Left and Alt+Right, the keyboard's
// own Back and Forward keys, and the mouse's back and forward buttons.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace webshell::detail {

enum class HistoryStep { None, Back, Forward };

// What the key `keyval`, pressed with `modifiers` (an event's state), does.
HistoryStep history_key_step(guint keyval, GdkModifierType modifiers);
// What a press of mouse button `button` does.
HistoryStep history_button_step(guint button);

// Gives `window`, which shows `web_view`, the keys and the buttons.
void attach_history_keys(GtkWindow* window, WebKitWebView* web_view);

}  // namespace webshell::detail
