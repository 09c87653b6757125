#include "webshell/window/download_names.h"

#include <glib.h>

#include <vector>

namespace webshell::detail {

namespace {

constexpr std::size_t kMaxExtensionBytes = 16;

// Characters a file name never keeps: controls (C0, DEL, C1), which terminals and file managers
// show badly or act on, and the marks that reorder text, with which "cod.exe" can pass for
// "exe.doc". The zero-width non-joiner stays: Persian words need it.
bool dropped(gunichar c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029 || c == 0xfeff;
}

bool only_dots_and_spaces(std::string_view part) {
  return part.find_first_not_of(". ") == std::string_view::npos;
}

bool is_tar(std::string_view part) {
  return part.size() == 4 && part[0] == '.' && g_ascii_strncasecmp(part.data() + 1, "tar", 3) == 0;
}

}  // namespace

std::string clean_download_name(std::string_view suggested) {
  // Split at either separator, whichever system the name comes from, decoding as we go so
  // that a byte that is no UTF-8 becomes U+FFFD and every kept character is whole.
  std::vector<std::string> parts(1);
  for (std::string_view rest = suggested; !rest.empty();) {
    gunichar c = g_utf8_get_char_validated(rest.data(), static_cast<gssize>(rest.size()));
    std::size_t length = 1;
    if (rest.front() == '\0')
      c = 0;  // valid, but the validator stops at it
    else if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2))
      c = 0xfffd;
    else
      length = static_cast<std::size_t>(g_unichar_to_utf8(c, nullptr));
    rest.remove_prefix(length);
    if (c == '/' || c == '\\') {
      parts.emplace_back();
    } else if (!dropped(c)) {
      char bytes[6];
      parts.back().append(bytes, static_cast<std::size_t>(g_unichar_to_utf8(c, bytes)));
    }
  }
  std::string name;
  for (const std::string& part : parts) {
    if (only_dots_and_spaces(part)) continue;
    if (!name.empty()) name += '_';
    name += part;
  }

  // A leading dot hides the file; spaces at either end are easily missed.
  name.erase(0, std::min(name.find_first_not_of(". "), name.size()));
  name.erase(name.find_last_not_of(' ') + 1);

  if (name.size() > kMaxDownloadNameBytes) {
    const std::string extension = name.substr(extension_start(name));
    std::size_t cut = kMaxDownloadNameBytes - extension.size();
    // Back to the first byte of a character.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) --cut;
    name.resize(cut);
    name.erase(name.find_last_not_of(' ') + 1);
    name = name.empty() ? std::string(kFallbackDownloadName) + extension : name + extension;
  }
  if (name.empty()) name = kFallbackDownloadName;
  return name;
}

std::size_t extension_start(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name.size();
  const std::string_view extension = name.substr(dot + 1);
  if (extension.empty() || extension.size() > kMaxExtensionBytes ||
      extension.find(' ') != std::string_view::npos)
    return name.size();
  if (dot > 4 && is_tar(name.substr(dot - 4, 4))) return dot - 4;
  return dot;
}

std::string numbered_name(std::string_view name, unsigned number) {
  if (number == 0) return std::string(name);
  const std::size_t at = extension_start(name);
  std::string numbered(name.substr(0, at));
  numbered += " (" + std::to_string(number) + ")";
  numbered += name.substr(at);
  return numbered;
}

}  // namespace webshell::detail
