/*
 * Creates the private download directory, checks it and hands it out as an open descriptor.
 * prepare makes the path, examines it with lstat, opens it and examines the opened directory
 * again, so a directory swapped between the two looks is refused. The caller owns the resulting
 * handle, whose destructor closes the descriptor.
 */
#include "src/update/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "webshell/host/os_error.h"
#include "webshell/url/percent_encoding.h"

namespace {

constexpr mode_t kDirectoryMode = 0700;

// mkdir with the missing parents, each made with the same owner-only mode.
// An existing directory is no failure; the check that follows judges it.
int make_directories(const std::filesystem::path& path) {
  // With only `/a` present, `/a/b/c` fails here with ENOENT, recurses to make `/a/b`, and then
  // succeeds at the second mkdir below.
  if (mkdir(path.c_str(), kDirectoryMode) == 0 || errno == EEXIST) return 0;
  if (errno != ENOENT) return errno;
  const std::filesystem::path parent = path.parent_path();
  // No parent is left to create at this point, so the recursion ends here.
  if (parent.empty() || parent == path) return ENOENT;
  if (int error = make_directories(parent); error != 0) return error;
  if (mkdir(path.c_str(), kDirectoryMode) == 0 || errno == EEXIST) return 0;
  return errno;
}

bool private_directory(const struct stat& status) {
  return S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

webshell::Error refusal() {
  return webshell::make_error(std::string(kUnusableUpdateDirectory));
}

}  // namespace

std::filesystem::path update_directory_path() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::filesystem::path base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  return base / kUpdateDirectoryName;
}

std::string path_text(const std::filesystem::path& path) {
  return webshell::url::utf8_decode_lossy(path.native());
}

UpdateDirectory::UpdateDirectory(UpdateDirectory&& other) noexcept
    : m_path(std::move(other.m_path)), m_fd(other.m_fd) {
  // Leaves the moved-from object without a descriptor, so that only one destructor closes it.
  other.m_fd = -1;
}

UpdateDirectory::~UpdateDirectory() {
  if (m_fd >= 0) close(m_fd);
}

webshell::Result<UpdateDirectory> UpdateDirectory::prepare() {
  std::filesystem::path path = update_directory_path();
  if (int error = make_directories(path); error != 0) {
    return webshell::make_error(webshell::describe_os_error(error));
  }

  // The directory itself, not what a link there points to.
  struct stat examined {};
  if (lstat(path.c_str(), &examined) != 0)
    return webshell::make_error(webshell::describe_os_error(errno));
  if (!private_directory(examined)) return refusal();

  // Open what was examined and make sure it is still the same directory.
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return refusal();
    return webshell::make_error(webshell::describe_os_error(errno));
  }
  // Ownership passes to the handle before the next check, so the early returns below close the
  // descriptor.
  UpdateDirectory directory(std::move(path), fd);
  struct stat opened {};
  if (fstat(fd, &opened) != 0) return webshell::make_error(webshell::describe_os_error(errno));
  // Device and inode together identify a directory. Owner and mode are checked again because they
  // can change between the two calls.
  if (opened.st_dev != examined.st_dev || opened.st_ino != examined.st_ino ||
      !private_directory(opened)) {
    return refusal();
  }
  return directory;
}
