#pragma once

// Running installs in a child process, since a successful one ends its process.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/update/slot.h"

std::vector<std::string> lines_of(const std::string& text);

struct ChildOutcome {
  std::vector<std::string> answers;  // "ok <path>" or "error <text>", one per install
  int wait_status = 0;
  std::chrono::duration<double> lifetime{};
};

enum class WhileWaiting { Rest, InterruptThreads };

// The child holds on for `hold` after the installs and then ends with 42, so that an exit of 0
// can only come from the exit timer. With `trusted_keys`, the installs trust those keys in place
// of the built-in ones.
ChildOutcome install_in_child(UpdateSlot& slot, int installs, std::chrono::milliseconds hold,
                              WhileWaiting while_waiting = WhileWaiting::Rest,
                              std::optional<std::string_view> trusted_keys = std::nullopt);

bool exited_with(int wait_status, int code);
