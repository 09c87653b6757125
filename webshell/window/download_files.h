#pragma once

// The files of one download. Its name is reserved in the download directory the moment it is
// chosen, as an empty file made with O_EXCL, so no other download and no file of the user's can
// share it; the engine writes into a private directory beside it, and only a complete file is
// moved to the name, never over a file that is there. Nothing the download did not create is
// ever removed.

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "webshell/core/result.h"

namespace webshell::detail {

// The directory downloads go into: the desktop's download directory (`desktop_directory`, as
// g_get_user_special_dir names it, may be null), or "Downloads" in `home` when there is none or
// it is the home directory itself.
std::string choose_download_directory(const char* desktop_directory, const std::string& home);

// The desktop's download directory as above.
std::string download_directory();
// Makes `directory` (0700, as the user's alone) when it is missing.
Result<void> make_download_directory(const std::string& directory);

class DownloadFiles {
 public:
  // Reserves `name` in `directory`, or the first of "name (1)", "name (2)"... that is free.
  static Result<std::unique_ptr<DownloadFiles>> reserve(const std::string& directory,
                                                        std::string_view name);
  ~DownloadFiles();
  DownloadFiles(const DownloadFiles&) = delete;
  DownloadFiles& operator=(const DownloadFiles&) = delete;

  const std::string& directory() const { return m_directory; }
  // The name the file has, or will have, in the directory.
  const std::string& name() const { return m_name; }
  std::string path() const { return m_directory + "/" + m_name; }
  // Where the engine writes the file while it arrives; nothing is there yet.
  std::string partial_path() const;

  // Moves the complete file to its name. Should a file have taken the name meanwhile (the
  // reservation removed by someone), the next free numbered name is used.
  Result<void> complete();
  // Removes the partial file, its private directory and the reservation: what the download made.
  void discard();

 private:
  DownloadFiles() = default;
  Result<void> move_into_place(int partial_fd);
  void release_reservation();
  void remove_partial();

  int m_directory_fd = -1;
  std::string m_directory;
  std::string m_base;  // the cleaned name before any number
  unsigned m_number = 0;
  std::string m_name;
  // The empty file that holds the name, known by its identity so that it is never confused
  // with a file put in its place.
  dev_t m_reserved_device = 0;
  ino_t m_reserved_inode = 0;
  bool m_reserved = false;
  std::string m_partial_directory;  // relative to the directory; empty once removed
  std::string m_partial_name;       // inside it: the name first reserved
  bool m_complete = false;
};

}  // namespace webshell::detail
