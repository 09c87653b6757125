#pragma once

// Find in page: Ctrl+F opens a small bar; F3 and Shift+F3 find again, Escape closes it.

#include "webshell/app_core.h"

namespace webshell::detail {

void attach_find_bar(AppCore& core, WindowRecord& window);

}  // namespace webshell::detail
