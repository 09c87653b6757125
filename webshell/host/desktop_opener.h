#pragma once

// Hands an address to the desktop's default application for it.

#include <string>

#include "webshell/core/result.h"

namespace webshell::detail {

// Starts "xdg-open" with `address` as its one argument and leaves it to run;
// the main loop collects its exit status. The address must not begin with "-".
Result<void> open_with_desktop(const std::string& address);

}  // namespace webshell::detail
