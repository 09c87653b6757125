#pragma once

// When a window has first shown that it works: it is on screen (mapped) and its web content
// process has committed a first document (the page, or the shell's own page when the page could
// not load). Never for a window that goes before that.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

namespace webshell::detail {

// `shown` runs once, on the main thread, when both have happened.
void when_first_shown(GtkWindow* window, WebKitWebView* web_view, std::function<void()> shown);

}  // namespace webshell::detail
