#include "src/update/image_replacement.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "src/update/file_digest.h"
#include "src/update/image_info.h"
#include "webshell/host/os_error.h"

namespace {

constexpr std::size_t kBlockSize = 1 << 20;

class SystemFileOperations final : public FileOperations {
 public:
  int open_at(int directory, const char* name, int flags, mode_t mode) override {
    return ::openat(directory, name, flags, mode);
  }
  ssize_t read(int fd, void* buffer, std::size_t size) override { return ::read(fd, buffer, size); }
  ssize_t write(int fd, const void* buffer, std::size_t size) override {
    return ::write(fd, buffer, size);
  }
  int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int fsync(int fd) override { return ::fsync(fd); }
  int rename_at(int directory, const char* from, const char* to) override {
    return ::renameat(directory, from, directory, to);
  }
  int unlink_at(int directory, const char* name) override { return ::unlinkat(directory, name, 0); }
  int close(int fd) override { return ::close(fd); }
};

webshell::Error os_failure(const std::string& what, int error) {
  return webshell::make_error(what + ": " + webshell::describe_os_error(error));
}

// A descriptor of the operations, closed once.
class Descriptor {
 public:
  Descriptor(FileOperations& operations, int fd) : m_operations(operations), m_fd(fd) {}
  ~Descriptor() { close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return m_fd; }
  bool ok() const { return m_fd >= 0; }
  int close() {
    if (m_fd < 0) return 0;
    const int result = m_operations.close(m_fd);
    m_fd = -1;
    return result;
  }

 private:
  FileOperations& m_operations;
  int m_fd;
};

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string temporary_name(const std::string& name) {
  // Hidden, beside the user's file, and never a name that is there already (O_EXCL).
  return "." + name + ".new-" + std::to_string(g_random_int()) + std::to_string(getpid());
}

webshell::Result<void> write_fully(FileOperations& operations, int fd, const unsigned char* data,
                                   std::size_t size) {
  while (size > 0) {
    const ssize_t written = operations.write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return os_failure("the copy cannot be written", errno);
    if (written == 0) return os_failure("the copy cannot be written", EIO);
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

// Copies `source` into `target` while hashing it; the digest of what was copied.
webshell::Result<std::string> copy_hashing(FileOperations& operations, int source, int target) {
  Sha256 digest;
  std::vector<unsigned char> block(kBlockSize);
  for (;;) {
    const ssize_t got = operations.read(source, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_failure("the new image cannot be read", errno);
    if (got == 0) break;
    digest.add(block.data(), static_cast<std::size_t>(got));
    TRY(write_fully(operations, target, block.data(), static_cast<std::size_t>(got)));
  }
  return digest.hex();
}

}  // namespace

FileOperations& system_file_operations() {
  static SystemFileOperations operations;
  return operations;
}

webshell::Result<void> check_replaceable(int fd, const std::string& identifier) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return os_failure("it cannot be looked at", errno);
  if (!S_ISREG(status.st_mode)) return webshell::make_error("it is not a regular file");
  if (status.st_uid != geteuid()) return webshell::make_error("it belongs to another user");
  webshell::Result<ImageInfo> info = read_image_info(fd);
  if (!info.ok() || info->identifier != identifier) {
    return webshell::make_error("it is not an application image of this application");
  }
  return {};
}

webshell::Result<void> replace_image(const Replacement& replacement, FileOperations& operations) {
  const std::filesystem::path target(replacement.target);
  const std::string name = target.filename().string();
  if (!target.is_absolute() || name.empty() || name == "." || name == "..") {
    return webshell::make_error("it is not the path of a file");
  }
  Descriptor directory(operations, operations.open_at(AT_FDCWD, target.parent_path().c_str(),
                                                      O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!directory.ok()) return os_failure("its folder cannot be opened", errno);

  // The user's file, as it is now: never through a link, never a device or pipe that would block.
  Descriptor old_file(operations,
                      operations.open_at(directory.get(), name.c_str(),
                                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (!old_file.ok()) {
    if (errno == ELOOP) return webshell::make_error("it is a symbolic link");
    return os_failure("it cannot be opened", errno);
  }
  TRY(check_replaceable(old_file.get(), replacement.identifier));
  struct stat old_status {};
  if (fstat(old_file.get(), &old_status) != 0) return os_failure("it cannot be looked at", errno);
  old_file.close();

  Descriptor source(operations, operations.open_at(AT_FDCWD, replacement.source.c_str(),
                                                   O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!source.ok()) return os_failure("the new image cannot be opened", errno);
  struct stat source_status {};
  if (fstat(source.get(), &source_status) != 0 || !S_ISREG(source_status.st_mode)) {
    return webshell::make_error("the new image is not a regular file");
  }
  // Started from the user's file itself: it is in its place already.
  if (same_inode(source_status, old_status)) return {};

  const std::string temporary = temporary_name(name);
  Descriptor copy(operations, operations.open_at(
                                  directory.get(), temporary.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRWXU));
  if (!copy.ok()) return os_failure("no new file can be made in its folder", errno);
  bool renamed = false;
  auto remove_copy = [&] {
    copy.close();
    if (!renamed) operations.unlink_at(directory.get(), temporary.c_str());
  };
  auto failed = [&](webshell::Error error) {
    remove_copy();
    return error;
  };

  // The old file's permissions (not its set-id bits), and always rwx for the owner: the user
  // starts it.
  const mode_t mode = (old_status.st_mode & 0777) | S_IRWXU;
  if (operations.fchmod(copy.get(), mode) != 0) {
    return failed(os_failure("the copy's mode cannot be set", errno));
  }
  webshell::Result<std::string> digest = copy_hashing(operations, source.get(), copy.get());
  if (!digest.ok()) return failed(digest.take_error());
  if (*digest != replacement.sha256_hex) {
    return failed(webshell::make_error("the new image changed after it was checked"));
  }
  // Its contents on the disk before its name replaces the old one's: a power loss after the
  // rename finds the whole new file.
  if (operations.fsync(copy.get()) != 0)
    return failed(os_failure("the copy cannot be synced", errno));
  if (copy.close() != 0) return failed(os_failure("the copy cannot be written", errno));

  // The name must still lead to the file that was checked.
  struct stat now {};
  if (fstatat(directory.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_inode(now, old_status)) {
    return failed(webshell::make_error("it changed while the copy was made"));
  }
  if (operations.rename_at(directory.get(), temporary.c_str(), name.c_str()) != 0) {
    return failed(os_failure("the copy cannot take its place", errno));
  }
  renamed = true;
  // The rename on the disk. It has been made: a failure here leaves the new file in place, which
  // only a power loss could still undo, back to the whole old file.
  if (operations.fsync(directory.get()) != 0) {
    const std::string why = webshell::describe_os_error(errno);
    std::fprintf(stderr, "the folder of %s cannot be synced: %s\n", replacement.target.c_str(),
                 why.c_str());
  }
  return {};
}
