/*
 * Points TMPDIR and PATH of the whole process at a fresh directory and puts the old values back on
 * destruction, and supplies the file, polling and base64 helpers the update tests share. Child
 * processes started meanwhile inherit both variables, which is how scripts written into bin() get
 * found ahead of the system's programs.
 */
#include "tests/update/private_environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <glib.h>

namespace {

// Copies the value, since a later setenv may invalidate the pointer getenv returned. An unset
// variable stays distinct from an empty one.
std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void restore(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

PrivateEnvironment::PrivateEnvironment()
    : m_old_tmpdir(environment_value("TMPDIR")), m_old_path(environment_value("PATH")) {
  // Must come before TMPDIR is set, because temp_directory_path() reads that variable. mkdtemp
  // then fills in the X's in place, so m_root is taken from the pattern only afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "velto-update-test.XXXXXX");
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_root = pattern;
  std::filesystem::create_directory(bin());
  setenv("TMPDIR", m_root.c_str(), 1);
  // The old PATH is replaced, not extended: a program found only in some other directory is out of
  // reach for the test.
  const std::string path = bin().string() + ":/usr/bin:/bin";
  setenv("PATH", path.c_str(), 1);
}

PrivateEnvironment::~PrivateEnvironment() {
  restore("TMPDIR", m_old_tmpdir);
  restore("PATH", m_old_path);
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(m_root, ignored);
}

std::filesystem::path PrivateEnvironment::write_script(const std::string& name,
                                                       const std::string& body) const {
  const std::filesystem::path path = bin() / name;
  write_script_at(path, body);
  return path;
}

void PrivateEnvironment::write_script_at(const std::filesystem::path& path,
                                         const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  // chmod is not subject to the umask, so the mode is exactly 0755.
  chmod(path.c_str(), 0755);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Polls every 10 ms for at most ten seconds and looks only at whether the name exists, not at
// whether its content is complete. recording_image.c suits this by renaming a finished file into
// place.
bool wait_for_file(const std::filesystem::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string base64_encode(std::string_view bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  // Copied first, because GLib's buffer has to be released with g_free.
  std::string result(text);
  g_free(text);
  return result;
}
