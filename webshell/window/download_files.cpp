#include "webshell/window/download_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "webshell/host/os_error.h"
#include "webshell/window/download_names.h"

namespace webshell::detail {

namespace {

// Enough for any directory a person keeps; past it, a download says so instead of searching on.
constexpr unsigned kMaxNumber = 9999;
constexpr std::string_view kPartialPrefix = ".download-";

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

Error os_error(int errnum) {
  return make_error(describe_os_error(errnum));
}

std::string random_suffix() {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string suffix;
  for (int i = 0; i < 8; ++i)
    suffix += kLetters[g_random_int_range(0, static_cast<gint32>(kLetters.size()))];
  return suffix;
}

// Moves `from` (in `from_fd`) to `to` (in `to_fd`) unless `to` exists. File systems without the
// atomic rename flag get a hard link, which fails the same way on an existing name.
int move_no_replace(int from_fd, const char* from, int to_fd, const char* to) {
  if (renameat2(from_fd, from, to_fd, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  if (linkat(from_fd, from, to_fd, to, 0) != 0) return -1;
  unlinkat(from_fd, from, 0);
  return 0;
}

}  // namespace

std::string choose_download_directory(const char* desktop_directory, const std::string& home) {
  const std::string own_home = without_trailing_slashes(home);
  if (desktop_directory && desktop_directory[0] == '/') {
    std::string directory = without_trailing_slashes(desktop_directory);
    // xdg-user-dirs names the home directory itself for a directory the user has switched off.
    if (directory != own_home) return directory;
  }
  return (own_home == "/" ? "" : own_home) + "/Downloads";
}

std::string download_directory() {
  return choose_download_directory(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD),
                                   g_get_home_dir());
}

Result<void> make_download_directory(const std::string& directory) {
  if (g_mkdir_with_parents(directory.c_str(), 0700) != 0) return os_error(errno);
  return {};
}

Result<std::unique_ptr<DownloadFiles>> DownloadFiles::reserve(const std::string& directory,
                                                              std::string_view name) {
  std::unique_ptr<DownloadFiles> files(new DownloadFiles);
  files->m_directory = without_trailing_slashes(directory);
  files->m_base = std::string(name);
  files->m_directory_fd = open(files->m_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (files->m_directory_fd < 0) return os_error(errno);

  for (unsigned number = 0;; ++number) {
    if (number > kMaxNumber) return os_error(EEXIST);
    std::string candidate = numbered_name(name, number);
    // O_EXCL: taken only if nothing, not even a dangling link, has the name.
    int fd = openat(files->m_directory_fd, candidate.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return os_error(errno);
    }
    struct stat info {};
    const int stat_result = fstat(fd, &info);
    const int stat_errno = errno;
    close(fd);
    files->m_number = number;
    files->m_name = std::move(candidate);
    files->m_reserved = true;
    if (stat_result != 0) return os_error(stat_errno);
    files->m_reserved_device = info.st_dev;
    files->m_reserved_inode = info.st_ino;
    break;
  }

  for (int attempt = 0;; ++attempt) {
    std::string partial = std::string(kPartialPrefix) + random_suffix();
    if (mkdirat(files->m_directory_fd, partial.c_str(), 0700) == 0) {
      files->m_partial_directory = std::move(partial);
      files->m_partial_name = files->m_name;
      break;
    }
    if (errno != EEXIST || attempt == 16) return os_error(errno);
  }
  return files;
}

DownloadFiles::~DownloadFiles() {
  if (!m_complete) discard();
  if (m_directory_fd >= 0) close(m_directory_fd);
}

std::string DownloadFiles::partial_path() const {
  return m_directory + "/" + m_partial_directory + "/" + m_partial_name;
}

void DownloadFiles::release_reservation() {
  if (!m_reserved) return;
  m_reserved = false;
  struct stat info {};
  if (fstatat(m_directory_fd, m_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
  // Still the empty file made for the name, not one that has taken its place.
  if (S_ISREG(info.st_mode) && info.st_dev == m_reserved_device &&
      info.st_ino == m_reserved_inode && info.st_size == 0)
    unlinkat(m_directory_fd, m_name.c_str(), 0);
}

void DownloadFiles::remove_partial() {
  if (m_partial_directory.empty()) return;
  // The private directory is this download's alone: what the engine wrote there (the partial
  // file, under whatever working name it uses) goes with it. Nothing outside it is touched.
  int partial_fd = openat(m_directory_fd, m_partial_directory.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (partial_fd >= 0) {
    // The listing takes its own descriptor; closing it closes that one.
    const int listing_fd = fcntl(partial_fd, F_DUPFD_CLOEXEC, 0);
    DIR* entries = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr;
    if (entries) {
      std::vector<std::string> names;
      while (const dirent* entry = readdir(entries)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
      }
      closedir(entries);
      // Files only: unlinkat without AT_REMOVEDIR leaves a directory be.
      for (const std::string& name : names) unlinkat(partial_fd, name.c_str(), 0);
    } else if (listing_fd >= 0) {
      close(listing_fd);
    }
    close(partial_fd);
  }
  if (unlinkat(m_directory_fd, m_partial_directory.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
    m_partial_directory.clear();
}

Result<void> DownloadFiles::complete() {
  if (m_complete) return {};
  if (m_partial_directory.empty()) return os_error(ENOENT);
  int partial_fd = openat(m_directory_fd, m_partial_directory.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (partial_fd < 0) return os_error(errno);
  Result<void> moved = move_into_place(partial_fd);
  close(partial_fd);
  if (!moved) return moved;
  m_complete = true;
  remove_partial();
  return {};
}

Result<void> DownloadFiles::move_into_place(int partial_fd) {
  struct stat info {};
  if (fstatat(partial_fd, m_partial_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return os_error(errno);
  if (!S_ISREG(info.st_mode)) return os_error(EINVAL);
  // The empty reservation gives way to the file; should another file appear under the name in
  // the meantime, it stays and the download takes the next free number.
  release_reservation();
  for (unsigned number = m_number; number <= kMaxNumber; ++number) {
    std::string candidate = numbered_name(m_base, number);
    if (move_no_replace(partial_fd, m_partial_name.c_str(), m_directory_fd, candidate.c_str()) ==
        0) {
      m_number = number;
      m_name = std::move(candidate);
      return {};
    }
    if (errno != EEXIST) return os_error(errno);
  }
  return os_error(EEXIST);
}

void DownloadFiles::discard() {
  if (m_complete) return;
  remove_partial();
  release_reservation();
}

}  // namespace webshell::detail
