// The cleaning of a download's file name against its rules, restated here
// step by step: the last path component ("/" or "\" ends one), only ASCII
// letters, digits, "-", "." and "_" kept, dots trimmed from both ends, 1 to
// 128 characters, and an installer suffix in any letter case. Besides the
// same answer, a kept name must be safe to join to the update directory.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/update/installer_name.h"

namespace {

bool allowed(char c) {
  return std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._")
             .find(c) != std::string_view::npos;
}

char lowered(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Either the name or the failure text.
struct Expected {
  bool ok;
  std::string text;
};

Expected reference_clean(std::string_view filename) {
  // Walked from the end: the component is everything after the last separator.
  size_t begin = filename.size();
  while (begin > 0 && filename[begin - 1] != '/' && filename[begin - 1] != '\\') --begin;
  std::string kept;
  for (char c : filename.substr(begin)) {
    if (allowed(c)) kept.push_back(c);
  }
  while (!kept.empty() && kept.front() == '.') kept.erase(kept.begin());
  while (!kept.empty() && kept.back() == '.') kept.pop_back();
  if (kept.empty() || kept.size() > 128) return {false, "bad installer name"};
  std::string lower;
  for (char c : kept) lower.push_back(lowered(c));
  for (std::string_view suffix : {".exe", ".msi", ".appimage", ".deb"}) {
    if (lower.size() >= suffix.size() &&
        std::string_view(lower).substr(lower.size() - suffix.size()) == suffix) {
      return {true, kept};
    }
  }
  return {false, "unsupported installer kind"};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view filename(reinterpret_cast<const char*>(data), size);
  const webshell::Result<std::string> cleaned = clean_installer_name(filename);
  const Expected expected = reference_clean(filename);
  if (cleaned.ok() != expected.ok) std::abort();
  if (!cleaned.ok()) {
    if (cleaned.error() != expected.text) std::abort();
    return 0;
  }
  const std::string& name = cleaned.value();
  if (name != expected.text) std::abort();
  // Nothing that could leave the update directory or hide as a dot file.
  if (name.find('/') != std::string::npos || name == "." || name == ".." || name.front() == '.' ||
      name.size() > kMaxInstallerNameLength) {
    std::abort();
  }
  return 0;
}
