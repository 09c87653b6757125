#include "src/update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "src/update/directory.h"
#include "src/update/exit_timer.h"
#include "src/update/file_digest.h"
#include "src/update/installer_name.h"
#include "src/update/own_image.h"
#include "src/update/signature.h"
#include "src/update/signing_keys.h"
#include "src/update/update_version.h"
#include "webshell/host/child_process.h"

namespace {

class FileCloser {
 public:
  explicit FileCloser(int fd) : m_fd(fd) {}
  ~FileCloser() { close(m_fd); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int m_fd;
};

// The same file, with the same contents as far as the file system tells.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

Handover choose_handover(std::string_view lowered_file_name) {
  if (lowered_file_name.ends_with(".exe") || lowered_file_name.ends_with(".msi")) {
    return Handover::InstallerProgram;
  }
  if (lowered_file_name.ends_with(".appimage")) return Handover::ApplicationImage;
  return Handover::PackageOpener;
}

webshell::Result<std::string> velto_update_install(const webshell::AppHandle& app,
                                                   UpdateSlot& slot) {
  return velto_update_install(app, slot, built_in_signing_keys());
}

webshell::Result<std::string> velto_update_install(const webshell::AppHandle& app, UpdateSlot& slot,
                                                   std::string_view trusted_keys) {
  std::filesystem::path path;
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.path) return webshell::make_error("no download in progress");
    path = *slot.path;
    total = slot.total;
    received = slot.received;
  }

  // The file is opened once: its size, its signature and its mode are all taken from this
  // descriptor. It must hold exactly the bytes counted: a chunk that failed half
  // way, or a change from outside, leaves a file that must not be run.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return webshell::make_error("incomplete download");
  FileCloser closer(fd);
  struct stat opened {};
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_size == 0 ||
      static_cast<std::uint64_t>(opened.st_size) != received) {
    return webshell::make_error("incomplete download");
  }
  if (total != 0 && received != total) return webshell::make_error("size mismatch");

  const Handover handover = choose_handover(ascii_lowercase(path_text(path.filename())));
  // Before anything is made executable or started. The version is read from the signed content,
  // so only once the signature is known good; without trusted keys neither is checked.
  TRY(check_update_signature(handover, fd, received, trusted_keys));
  if (!trusted_keys.empty()) TRY(check_update_version(handover, fd, running_version()));

  // A program that runs from an application image tells the new image which file of the user's
  // it is to take the place of, and the digest of the bytes that were checked here: the new
  // program copies its own file only if it still holds them.
  std::vector<std::string> handover_variables;
  if (handover == Handover::ApplicationImage) {
    if (std::optional<std::string> user_file = user_image()) {
      webshell::Result<std::string> digest = file_sha256_hex(fd, received);
      if (!digest.ok()) return webshell::make_error("the update cannot be read: " + digest.error());
      handover_variables = {std::string(kReplacesVariable) + "=" + *user_file,
                            std::string(kDigestVariable) + "=" + *digest};
    }
  }

  std::string program = path.native();
  std::vector<std::string> args;
  switch (handover) {
    case Handover::InstallerProgram:
      args = {"/S", "/UPDATE", "/R"};
      break;
    case Handover::ApplicationImage:
      // The start below reports it if the file still cannot be run.
      (void)fchmod(fd, 0755);
      break;
    case Handover::PackageOpener:
      program = "xdg-open";
      args = {path.native()};
      break;
  }

  // The image is started, and the package opened, by its path, so the name must still lead to
  // the inode that was checked, unchanged since (size and modification time). Starting
  // "/proc/self/fd/N" instead would need this descriptor kept open into the child, which the
  // spawner closes on purpose, and would give the image a name that is gone once we end; the opener
  // needs a path in any case. The directory is ours alone (0700, checked when the download began),
  // so only a program of this same user could swap the file in the moment between this look and the
  // start, and such a program can already run what it likes.
  struct stat named {};
  if (fstatat(AT_FDCWD, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(named, opened)) {
    return webshell::make_error("the update changed before it could be handed over");
  }
  // The program started here may be the next version itself: it must find no instance to hand
  // over to, as this one ends in a moment. It waits for this process to end before it opens the
  // website data.
  (void)app.give_up_instance();
  auto started = webshell::spawn_detached(
      program, args, webshell::ChildStdio{webshell::Stdio::Null, webshell::Stdio::Null},
      handover_variables);
  if (!started.ok()) {
    (void)app.reclaim_instance();
    return started.take_error();
  }

  start_exit_timer(app);
  return path_text(path);
}
