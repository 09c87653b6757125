/*
 * Receives a file in base64 pieces and reports progress. velto_update_begin creates an empty file
 * in the checked directory and resets the slot; each velto_update_chunk then decodes its data,
 * appends it to the slot's file and emits an event with the new count. The slot's mutex guards the
 * path and both counts, which carry the download from one call to the next. A chunk is refused
 * while the slot holds no path.
 */
#include "src/update/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <memory>

#include "src/update/base64.h"
#include "src/update/directory.h"
#include "src/update/installer_name.h"
#include "webshell/host/os_error.h"

namespace {

// Closes a file descriptor when it goes out of scope.
class FileCloser {
 public:
  explicit FileCloser(int fd) : m_fd(fd) {}
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser() { close(m_fd); }

 private:
  int m_fd;
};

webshell::Error os_failure(int errnum) {
  return webshell::make_error(webshell::describe_os_error(errnum));
}

// write may take fewer bytes than offered, so the pointer and size advance by what was taken until
// nothing is left. An empty buffer succeeds without a call.
webshell::Result<void> write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (written == 0) return webshell::make_error("failed to write whole buffer");
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

void append_decimal(std::string& out, std::int64_t value) {
  // Room for the longest 64-bit value, 20 characters with its sign, so to_chars cannot run out of
  // space.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_decimal(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

webshell::Result<std::string> velto_update_begin(UpdateSlot& slot, const std::string& filename,
                                                 std::uint64_t total) {
  const std::string name = TRY(clean_installer_name(filename));
  const UpdateDirectory directory = TRY(UpdateDirectory::prepare());

  // Relative to the checked directory; a link planted under the name is
  // refused rather than followed.
  const int fd = openat(directory.fd(), name.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return os_failure(errno);
  close(fd);

  // The slot changes only once the file exists, so a begin that fails leaves the slot as it was.
  std::filesystem::path path = directory.path() / name;
  std::string answer = path_text(path);
  {
    std::lock_guard lock(slot.mutex);
    slot.path = std::move(path);
    slot.total = total;
    slot.received = 0;
  }
  return answer;
}

webshell::Result<std::uint64_t> velto_update_chunk(const webshell::AppHandle& app, UpdateSlot& slot,
                                                   std::string_view data) {
  // Sized once for the largest result, so the chunk is decoded in one pass.
  auto buffer =
      std::make_unique_for_overwrite<unsigned char[]>(base64_decoded_capacity(data.size()));
  // Decoding comes before the lock and the file, so a malformed chunk writes nothing and does not
  // hold up other callers.
  const std::optional<std::size_t> size = decode_base64(data, buffer.get());
  if (!size) return webshell::make_error("bad base64");

  std::uint64_t received = 0;
  std::uint64_t total = 0;
  {
    // Held through the append, so the file and the count change together.
    std::lock_guard lock(slot.mutex);
    if (!slot.path) return webshell::make_error("no download in progress");
    const int fd = open(slot.path->c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return os_failure(errno);
    FileCloser closer(fd);
    TRY(write_all(fd, buffer.get(), *size));
    slot.received += *size;
    received = slot.received;
    total = slot.total;
  }

  // No page listening is no failure of the chunk.
  (void)app.emit(kUpdateProgressEvent, progress_payload(received, total));
  return received;
}

std::int32_t update_percent(std::uint64_t received, std::uint64_t total) {
  // A total of zero has no percentage and gives -1. Otherwise 1 of 3 gives 33 and 2 of 3 gives 67;
  // 1500 of 1000 is held at 100, before the cast, so that the value fits the integer.
  if (total == 0) return -1;
  const double percent =
      std::round(static_cast<double>(received) / static_cast<double>(total) * 100.0);
  return static_cast<std::int32_t>(std::min(percent, 100.0));
}

std::string progress_payload(std::uint64_t received, std::uint64_t total) {
  // 512 of 2048 gives {"received":512,"total":2048,"percent":25}.
  std::string json;
  json.reserve(72);
  json += "{\"received\":";
  append_decimal(json, received);
  json += ",\"total\":";
  append_decimal(json, total);
  json += ",\"percent\":";
  append_decimal(json, std::int64_t{update_percent(received, total)});
  json += '}';
  return json;
}
