#pragma once

// A scratch directory of the test's own, made the system temporary
// directory, with a bin/ folder put first on PATH for stand-in programs.
// Everything is restored when the test ends.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

class PrivateEnvironment {
 public:
  PrivateEnvironment();
  ~PrivateEnvironment();
  PrivateEnvironment(const PrivateEnvironment&) = delete;
  PrivateEnvironment& operator=(const PrivateEnvironment&) = delete;

  const std::filesystem::path& root() const { return m_root; }
  std::filesystem::path update_directory() const { return m_root / "velto-update"; }
  std::filesystem::path bin() const { return m_root / "bin"; }

  // Writes an executable shell script into bin/ (or to `path`).
  std::filesystem::path write_script(const std::string& name, const std::string& body) const;
  static void write_script_at(const std::filesystem::path& path, const std::string& body);

 private:
  std::filesystem::path m_root;
  std::optional<std::string> m_old_tmpdir;
  std::optional<std::string> m_old_path;
};

// Standard base64 with padding, as a page's btoa() writes it.
std::string base64_encode(std::string_view bytes);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// Waits up to a few seconds for a file that a detached stand-in writes.
bool wait_for_file(const std::filesystem::path& path);
