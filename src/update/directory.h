#pragma once

// The private directory that downloads are written to: "velto-update" in the
// system temporary directory, created for the owner only and used only when
// it is a real directory of ours that no one else can write to.

#include <filesystem>
#include <string>
#include <string_view>

#include "webshell/core/result.h"

inline constexpr std::string_view kUpdateDirectoryName = "velto-update";
inline constexpr std::string_view kUnusableUpdateDirectory =
    "unusable update directory: it must be a directory (not a symbolic link) owned by this user "
    "and not writable by group or others";

// TMPDIR when it is set and not empty, otherwise "/tmp", joined with the
// directory name.
std::filesystem::path update_directory_path();

// A path as a page sees it: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The checked directory, held open. Files are opened relative to the handle,
// so a rename or a link put in place after the check cannot redirect them.
class UpdateDirectory {
 public:
  UpdateDirectory(UpdateDirectory&& other) noexcept;
  UpdateDirectory& operator=(UpdateDirectory&&) = delete;
  UpdateDirectory(const UpdateDirectory&) = delete;
  UpdateDirectory& operator=(const UpdateDirectory&) = delete;
  ~UpdateDirectory();

  // Creates the directory (0700, with missing parents) and checks it. Fails
  // with the description of a failed creation, or with
  // kUnusableUpdateDirectory.
  static webshell::Result<UpdateDirectory> prepare();

  const std::filesystem::path& path() const { return m_path; }
  int fd() const { return m_fd; }

 private:
  UpdateDirectory(std::filesystem::path path, int fd) : m_path(std::move(path)), m_fd(fd) {}

  std::filesystem::path m_path;
  int m_fd;
};
