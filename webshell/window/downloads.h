#pragma once

// Downloads: saved into the desktop's download directory, never over a file that is there,
// each shown in a bar of its window.

#include "webshell/app_core.h"

namespace webshell::detail {

void attach_downloads(AppCore& core, WindowRecord& window);

}  // namespace webshell::detail
