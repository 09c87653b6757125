#pragma once

// Reading a command's page arguments from its payload, one reader per kind.
// Each is given the payload, the command name and the key, and yields the value
// or the argument error the page sees:
//   invalid args `{key}` for command `{command}`: {detail}
// Texts come back as views into the payload's parsed document, so a chunk of
// several MiB is never copied; they are valid as long as the payload lives.

#include <cstdint>
#include <optional>
#include <string_view>

#include "webshell/core/result.h"
#include "webshell/ipc/payload.h"

webshell::Result<std::string_view> read_required_text(const webshell::Payload& payload,
                                                      std::string_view command,
                                                      std::string_view key);

// Absent or null: no text.
webshell::Result<std::optional<std::string_view>> read_optional_text(
    const webshell::Payload& payload, std::string_view command, std::string_view key);

// Absent or null: the fallback. Any JSON number becomes the nearest 32-bit float.
webshell::Result<float> read_optional_f32(const webshell::Payload& payload,
                                          std::string_view command, std::string_view key,
                                          float fallback);

// Absent or null: the fallback. Only an integer from 0 to 2^64-1 written without
// fraction or exponent is taken.
webshell::Result<std::uint64_t> read_optional_u64(const webshell::Payload& payload,
                                                  std::string_view command, std::string_view key,
                                                  std::uint64_t fallback);
