#pragma once

// Fatal start-up failures that a desktop user sees: no one reads the standard
// error of a program started from the desktop's menu.

#include <optional>
#include <string>

namespace webshell {

// Ends the process after a fatal start-up failure. Once the toolkit has a
// display open, a message dialog shows `message` first and the process ends
// when the user closes it; then `message` goes to standard error as one line
// and the process aborts, or exits with `exit_status` when one is given.
[[noreturn]] void end_after_start_failure(const std::string& message,
                                          std::optional<int> exit_status = std::nullopt);

}  // namespace webshell
