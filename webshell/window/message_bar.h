#pragma once

// A bar above the page that tells the user something no page tells them (a desktop user reads no
// standard error), with a close button. The text wraps and can be selected and copied.

#include <gtk/gtk.h>

#include <string>

namespace webshell::detail {

// Adds a warning bar with `text` to the end of `box`. It lives until the user closes it or its
// window goes.
GtkWidget* add_message_bar(GtkBox* box, const std::string& text);

}  // namespace webshell::detail
