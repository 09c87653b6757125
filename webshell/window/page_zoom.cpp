/*
 * Moves a zoom percentage along an ascending table of steps, and turns it into the text of a small
 * file and back. Reading falls back to the default level, while writing clamps first, so the text
 * written can be parsed again.
 */
#include "webshell/window/page_zoom.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "webshell/host/kept_file.h"

namespace webshell::detail {

namespace {

// The steps a browser offers; the ends are the range.
constexpr std::array<int, 14> kZoomSteps{30,  50,  67,  75,  80,  90,  100,
                                         110, 125, 150, 175, 200, 250, 300};

}  // namespace

int clamp_zoom(int percent) {
  return std::clamp(percent, kMinZoomPercent, kMaxZoomPercent);
}

// The first step above `percent`: 100 and 105 both give 110, and 300 or more gives 300.
int zoom_in(int percent) {
  auto next = std::upper_bound(kZoomSteps.begin(), kZoomSteps.end(), percent);
  return next == kZoomSteps.end() ? kMaxZoomPercent : *next;
}

// The last step below `percent`: 100 gives 90, 105 gives 100. At 30 or less there is no earlier
// element to step back to.
int zoom_out(int percent) {
  auto next = std::lower_bound(kZoomSteps.begin(), kZoomSteps.end(), percent);
  return next == kZoomSteps.begin() ? kMinZoomPercent : *std::prev(next);
}

std::optional<int> parse_zoom_file(std::string_view text) {
  // Without the newline the text may be cut short: "30" left of "300\n" would pass as a level.
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  // Digits only: from_chars alone would take a sign.
  if (text.empty() || text.size() > 3 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int percent = 0;
  // Cannot fail or overflow: one to three digits are left.
  std::from_chars(text.data(), text.data() + text.size(), percent);
  if (percent < kMinZoomPercent || percent > kMaxZoomPercent) return std::nullopt;
  return percent;
}

std::string format_zoom_file(int percent) {
  return std::to_string(clamp_zoom(percent)) + "\n";
}

int read_zoom(const std::string& directory) {
  // The longest level and its newline are 4 bytes; anything longer is no level.
  auto text = read_kept_file(directory + "/" + kZoomFileName, 8);
  if (!text) return kDefaultZoomPercent;
  return parse_zoom_file(*text).value_or(kDefaultZoomPercent);
}

Result<void> write_zoom(const std::string& directory, int percent) {
  return replace_kept_file(directory + "/" + kZoomFileName, format_zoom_file(percent));
}

}  // namespace webshell::detail
