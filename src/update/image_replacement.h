#pragma once

// Putting a copy of this program's own application image in the place of the user's file, so
// that the path the menu entry, the dock and the desktop's image tools name starts the new
// version from now on.
//
// Only a regular file (not a link, not a directory) of this same user that is an application
// image of this application (the same identifier in its squashfs) is replaced. The copy goes into
// a new file beside it (created exclusively, the old file's mode with at least rwx for the
// owner), hashed while it is written, and is used only if it holds exactly the bytes whose
// digest the handing program checked; then it is synced, renamed over the user's file, and the
// directory is synced. At any moment, a crash or a power loss leaves at the user's path the whole
// old image or the whole new one. Any failure removes the new file and leaves the user's as it
// was.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "webshell/core/result.h"

// The file operations the replacement uses, one call each; `system_file_operations()` makes the
// real calls. Each answers as the system call does (-1 and errno on failure).
class FileOperations {
 public:
  virtual ~FileOperations() = default;
  virtual int open_at(int directory, const char* name, int flags, mode_t mode) = 0;
  virtual ssize_t read(int fd, void* buffer, std::size_t size) = 0;
  virtual ssize_t write(int fd, const void* buffer, std::size_t size) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int fsync(int fd) = 0;
  virtual int rename_at(int directory, const char* from, const char* to) = 0;
  virtual int unlink_at(int directory, const char* name) = 0;
  virtual int close(int fd) = 0;
};
FileOperations& system_file_operations();

// Whether the file behind `fd` (opened with O_NOFOLLOW) may be replaced by an image of the
// application `identifier`: a regular file of this process's user that is an application image
// of that application. Fails with why not, in a few words.
webshell::Result<void> check_replaceable(int fd, const std::string& identifier);

struct Replacement {
  std::string target;      // the user's file, an absolute path
  std::string source;      // this program's own image, an absolute path
  std::string sha256_hex;  // what the source must hold
  std::string identifier;  // the application's
};

// Does the replacement; fails with why it could not be made, in a few words (the OS error as
// "<strerror> (os error N)"). Nothing is done when the target is the source itself.
webshell::Result<void> replace_image(const Replacement& replacement,
                                     FileOperations& operations = system_file_operations());
