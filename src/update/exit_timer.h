#pragma once

// Ends the shell a moment after a handover, so that the page still receives
// its answer and the started program can take over.

#include <chrono>

#include "webshell/core/app_handle.h"

inline constexpr std::chrono::milliseconds kExitDelay{900};

// Starts a detached thread that waits kExitDelay on the monotonic clock, then
// asks the event loop to end with status 0; when that request cannot be
// delivered, it ends the process itself with status 0.
void start_exit_timer(webshell::AppHandle app);
