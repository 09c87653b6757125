#pragma once

// The page zoom of the shell's windows: browser-like steps between 30 % and
// 300 %, kept in a small file of the storage directory across restarts.

#include <optional>
#include <string>
#include <string_view>

#include "webshell/core/result.h"

namespace webshell::detail {

inline constexpr int kDefaultZoomPercent = 100;
inline constexpr int kMinZoomPercent = 30;
inline constexpr int kMaxZoomPercent = 300;
// The file in the storage directory that holds the level.
inline constexpr const char* kZoomFileName = "page-zoom";

// The next step up or down from `percent`, which need not be a step itself;
// at either end the level stays.
int zoom_in(int percent);
int zoom_out(int percent);
int clamp_zoom(int percent);

// The file holds the level in whole percent and a newline, such as "125\n".
// Anything else, a level outside the range included, is no level.
std::optional<int> parse_zoom_file(std::string_view text);
std::string format_zoom_file(int percent);

// The level kept in `directory`; 100 when there is no file or it holds no level.
int read_zoom(const std::string& directory);
// Replaces the file in `directory` at once: a reader sees the old level or the
// new one, never a part.
Result<void> write_zoom(const std::string& directory, int percent);

}  // namespace webshell::detail
