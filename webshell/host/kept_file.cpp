/*
 * Reads small files up to a size limit and replaces them whole through a temporary file in the
 * same directory. The reader answers a file it refuses with an empty optional, while the writer
 * returns an error with the system's message.
 */
#include "webshell/host/kept_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "webshell/host/os_error.h"

namespace webshell {

namespace {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take fewer bytes than offered: if 4 of 10 are written, the next round offers the
    // remaining 6.
    text.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace

std::optional<std::string> read_kept_file(const std::string& path, std::size_t max_size) {
  // O_NONBLOCK: a FIFO in the file's place must not hang the start.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat info {};
  bool usable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                static_cast<std::size_t>(info.st_size) <= max_size;
  if (usable) {
    char buffer[8192];
    // One read past the limit tells a file that grew apart.
    while (text.size() <= max_size) {
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
    }
  }
  ::close(fd);
  if (!usable || text.size() > max_size) return std::nullopt;
  return text;
}

Result<void> replace_kept_file(const std::string& path, std::string_view contents) {
  // mkostemp makes the file 0600.
  std::string temporary = path + ".XXXXXX";
  // mkostemp replaces the X characters in place, so `temporary` then holds the real name that
  // rename and unlink need.
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return make_error("cannot create " + temporary + ": " + describe_os_error(errno));
  int error = 0;
  // Syncing comes before the rename, so the final name is not given to data still waiting to reach
  // the disk. `error` keeps the first failure, which a later close cannot overwrite.
  if (!write_all(fd, contents) || ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error == 0) return {};
  ::unlink(temporary.c_str());
  return make_error("cannot write " + path + ": " + describe_os_error(error));
}

}  // namespace webshell
