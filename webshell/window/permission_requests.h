#pragma once

// What a page asks the user for (notifications, location, the clipboard, ...): only admitted
// top-level documents may ask; the user answers once a site and the answer is kept.

#include "webshell/app_core.h"

namespace webshell::detail {

// Before the first web view: the kept answers the engine must know at start.
void prepare_permission_requests(AppCore& core);
void attach_permission_requests(AppCore& core, WindowRecord& window);

}  // namespace webshell::detail
