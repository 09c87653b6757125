#pragma once

// Wing window/: the window's defaults (keys, zoom, new windows, the asset scheme, the rendering
// choice). It uses recovery/, core/, host/ and url/, and the application's core.
//
// The keys and the wheel of a browser window: F5 and Ctrl+R reload the page;
// Ctrl+plus, Ctrl+minus, Ctrl+0 and Ctrl+wheel change its zoom.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace webshell::detail {

class AppCore;

enum class PageAction { None, Reload, ReloadBypassingCache, ZoomIn, ZoomOut, ZoomReset };

// What the key `keyval`, pressed with `modifiers` (an event's state), does.
PageAction page_key_action(guint keyval, GdkModifierType modifiers);

// The key of `event` on a Latin group of the keymap where its own group gives a letter of another
// script: on a Persian layout Ctrl+R gives another letter, and browsers read it as Ctrl+R.
guint latin_keyval(const GdkEventKey* event);

// Gives `window`, which shows `web_view`, the keys and the wheel, and sets the
// web view to the kept zoom level (read once per process, from the storage
// directory). Call before the first load.
void attach_page_keys(AppCore& core, GtkWindow* window, WebKitWebView* web_view);

}  // namespace webshell::detail
