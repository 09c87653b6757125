#pragma once

// The one record of the download in progress, shared by the update commands.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

struct UpdateSlot {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;  // guarded by mutex
  std::uint64_t total = 0;                    // guarded by mutex
  std::uint64_t received = 0;                 // guarded by mutex
};
