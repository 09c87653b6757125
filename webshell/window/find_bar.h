#pragma once

// Find in page: Ctrl+F opens a small bar; F3 and Shift+F3 find again, Escape closes it.

#include <gtk/gtk.h>

#include <string>

#include "webshell/app_core.h"

namespace webshell::detail {

enum class FindAction { None, Open, Next, Previous, Close };

// What the key `keyval`, pressed with `modifiers` (an event's state), does; `in_bar` when the
// focus is in the find bar (Enter and Escape are the page's otherwise).
FindAction find_key_action(guint keyval, GdkModifierType modifiers, bool in_bar);

// The bar's count of matches, in the desktop's language; `limit` is the most that are counted.
std::string match_count_text(unsigned count, unsigned limit);

void attach_find_bar(AppCore& core, WindowRecord& window);

}  // namespace webshell::detail
