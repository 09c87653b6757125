#include "src/update/installer_name.h"

#include <array>

namespace {

bool kept_in_name(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

constexpr std::array<std::string_view, 4> kInstallerSuffixes = {".exe", ".msi", ".appimage",
                                                                ".deb"};

}  // namespace

std::string ascii_lowercase(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

webshell::Result<std::string> clean_installer_name(std::string_view filename) {
  // Only the last path component counts, whichever separator the sender's
  // system uses, so no name can climb out of the update directory.
  if (std::size_t separator = filename.find_last_of("/\\"); separator != std::string_view::npos) {
    filename.remove_prefix(separator + 1);
  }

  // Byte by byte is enough: every byte of a non-ASCII character is >= 0x80
  // and so dropped, and "/" or "\" never occurs inside one.
  std::string name;
  name.reserve(filename.size());
  for (char c : filename) {
    if (kept_in_name(c)) name += c;
  }

  const std::size_t first = name.find_first_not_of('.');
  if (first == std::string::npos) {
    name.clear();
  } else {
    name = name.substr(first, name.find_last_not_of('.') - first + 1);
  }
  if (name.empty() || name.size() > kMaxInstallerNameLength) {
    return webshell::make_error("bad installer name");
  }

  const std::string lowered = ascii_lowercase(name);
  for (std::string_view suffix : kInstallerSuffixes) {
    if (lowered.ends_with(suffix)) return name;
  }
  return webshell::make_error("unsupported installer kind");
}
