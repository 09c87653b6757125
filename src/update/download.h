/*
 * Declares the two steps of a download, which share one UpdateSlot: begin prepares the file and
 * answers its path, then each chunk appends base64 data, answers the bytes received so far and
 * sends a progress event.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/update/slot.h"
#include "webshell/core/app_handle.h"
#include "webshell/core/result.h"

inline constexpr const char* kUpdateProgressEvent = "velto://update-progress";

webshell::Result<std::string> velto_update_begin(UpdateSlot& slot, const std::string& filename,
                                                 std::uint64_t total);
webshell::Result<std::uint64_t> velto_update_chunk(const webshell::AppHandle& app, UpdateSlot& slot,
                                                   std::string_view data);

// Pure parts, exposed for tests.
std::int32_t update_percent(std::uint64_t received, std::uint64_t total);
std::string progress_payload(std::uint64_t received, std::uint64_t total);
