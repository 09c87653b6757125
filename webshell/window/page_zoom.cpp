#include "webshell/window/page_zoom.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace webshell::detail {

namespace {

// The steps a browser offers; the ends are the range.
constexpr std::array<int, 14> kZoomSteps{30,  50,  67,  75,  80,  90,  100,
                                         110, 125, 150, 175, 200, 250, 300};

std::string os_message(const std::string& what, int error) {
  return what + ": " + std::strerror(error) + " (os error " + std::to_string(error) + ")";
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace

int clamp_zoom(int percent) {
  return std::clamp(percent, kMinZoomPercent, kMaxZoomPercent);
}

int zoom_in(int percent) {
  auto next = std::upper_bound(kZoomSteps.begin(), kZoomSteps.end(), percent);
  return next == kZoomSteps.end() ? kMaxZoomPercent : *next;
}

int zoom_out(int percent) {
  auto next = std::lower_bound(kZoomSteps.begin(), kZoomSteps.end(), percent);
  return next == kZoomSteps.begin() ? kMinZoomPercent : *std::prev(next);
}

std::optional<int> parse_zoom_file(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  // Digits only: from_chars alone would take a sign.
  if (text.empty() || text.size() > 3 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int percent = 0;
  std::from_chars(text.data(), text.data() + text.size(), percent);
  if (percent < kMinZoomPercent || percent > kMaxZoomPercent) return std::nullopt;
  return percent;
}

std::string format_zoom_file(int percent) {
  return std::to_string(clamp_zoom(percent)) + "\n";
}

int read_zoom(const std::string& directory) {
  std::string path = directory + "/" + kZoomFileName;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return kDefaultZoomPercent;
  // One byte more than the longest level tells a longer file apart.
  char buffer[8];
  size_t length = 0;
  while (length < sizeof buffer) {
    ssize_t got = ::read(fd, buffer + length, sizeof buffer - length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += static_cast<size_t>(got);
  }
  ::close(fd);
  return parse_zoom_file(std::string_view(buffer, length)).value_or(kDefaultZoomPercent);
}

Result<void> write_zoom(const std::string& directory, int percent) {
  std::string path = directory + "/" + kZoomFileName;
  std::string temporary = path + ".XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return make_error(os_message("cannot create " + temporary, errno));
  int error = 0;
  if (!write_all(fd, format_zoom_file(percent)) || ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error == 0) return {};
  ::unlink(temporary.c_str());
  return make_error(os_message("cannot write " + path, error));
}

}  // namespace webshell::detail
