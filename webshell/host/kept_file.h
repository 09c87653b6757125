#pragma once

// Small files the shell keeps in the user's storage directory (the page zoom,
// permission answers): read without following a link, replaced whole.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "webshell/core/result.h"

namespace webshell {

// The contents of the regular file at `path`, or nothing when there is none,
// it is a link or not a regular file, or it holds more than `max_size` bytes.
std::optional<std::string> read_kept_file(const std::string& path, std::size_t max_size);

// Writes `contents` to a new private (0600) file beside `path` and renames it
// over `path`: a reader sees the old contents or the new, never a part, and a
// link in the file's place is replaced, not followed. The error says which
// file and why.
Result<void> replace_kept_file(const std::string& path, std::string_view contents);

}  // namespace webshell
