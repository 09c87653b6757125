#pragma once

// Links the user follows out of the application's own hosts open in the desktop's browser;
// the window keeps its page. Back and forward keys move in the window's history.

#include "webshell/app_core.h"

namespace webshell::detail {

void attach_outside_links(AppCore& core, WindowRecord& window);

}  // namespace webshell::detail
