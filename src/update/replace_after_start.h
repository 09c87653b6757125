#pragma once

// The second step of an update's handover: once the new program's window is on screen and its
// web content runs, it puts a copy of its own image in the place of the user's file (see
// image_replacement.h), on a thread of its own, so that the copy of a large image does not hold
// up the window. When it cannot, it says why in a line on standard error and in a bar of the
// window, and runs on from where it was started.

#include <optional>
#include <string>

#include "src/update/image_replacement.h"
#include "webshell/core/app_handle.h"

// What this start is to do, from the handover's variables (see own_image.h); nothing for a start
// that no handover of an image made.
std::optional<Replacement> pending_replacement(const std::string& identifier);

// Starts the replacement; the window `window_label` shows a failure. Main thread. A program that
// ends while the copy is made waits for it to finish (at exit), so that nothing is left half done.
void start_replacement(const webshell::AppHandle& app, std::string window_label,
                       Replacement replacement);

// The texts of a failure: the line on standard error and the window's bar (English or Persian).
std::string replacement_failure_line(const std::string& target, const std::string& why);
std::string replacement_failure_bar(const std::string& target, const std::string& why);
