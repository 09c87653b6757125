#pragma once

// Which updates need a signature, and what a page is told when one is refused. With trusted keys,
// an application image and a Debian package are handed over only when signed by one of them over
// exactly the bytes that were streamed; an installer program of another system is not checked
// here. Without trusted keys nothing is checked.

#include <cstdint>
#include <string_view>

#include "src/update/install.h"
#include "webshell/core/result.h"

inline constexpr std::string_view kNotSignedByPublisher =
    "the update is not signed by the application's publisher";

// Checks the file behind `fd` (`size` bytes, read from its start). Fails with
// kNotSignedByPublisher, ": " and why in a few words.
webshell::Result<void> check_update_signature(Handover handover, int fd, std::uint64_t size,
                                              std::string_view trusted_keys);
