#include "src/update/armor.h"

#include <glib.h>

#include <optional>
#include <vector>

namespace {

constexpr std::string_view kBegin = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
constexpr std::string_view kEnd = "-----END PGP PUBLIC KEY BLOCK-----";

std::string_view trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(trimmed(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool base64_text(std::string_view line) {
  for (const char c : line) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!letter && c != '+' && c != '/' && c != '=') return false;
  }
  return true;
}

// The decoded body, or nothing when it is no base64 of whole groups.
std::optional<std::string> decoded(const std::string& body) {
  if (body.empty() || body.size() % 4 != 0) return std::nullopt;
  gsize size = 0;
  guchar* bytes = g_base64_decode(body.c_str(), &size);
  std::string packets(reinterpret_cast<const char*>(bytes), size);
  g_free(bytes);
  if (packets.empty()) return std::nullopt;
  return packets;
}

}  // namespace

webshell::Result<std::string> dearmor_public_keys(std::string_view text) {
  const std::vector<std::string_view> lines = lines_of(text);
  std::string keyring;
  bool found = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != kBegin) continue;
    ++i;
    // Armor headers ("Comment: ...") run up to a blank line.
    std::size_t headers_end = i;
    while (headers_end < lines.size() && !lines[headers_end].empty() &&
           lines[headers_end].find(": ") != std::string_view::npos) {
      ++headers_end;
    }
    if (headers_end < lines.size() && lines[headers_end].empty()) i = headers_end + 1;
    std::string body;
    bool ended = false;
    for (; i < lines.size(); ++i) {
      const std::string_view line = lines[i];
      if (line == kEnd) {
        ended = true;
        break;
      }
      // The checksum line closes the body; the verifier checks the packets themselves.
      if (line.starts_with('=') && line.size() == 5) continue;
      if (!base64_text(line)) return webshell::make_error("a key block is not base64");
      body.append(line);
    }
    if (!ended) return webshell::make_error("a key block has no end");
    std::optional<std::string> packets = decoded(body);
    if (!packets) return webshell::make_error("a key block is not base64");
    keyring += *packets;
    found = true;
  }
  if (!found) return webshell::make_error("no public key block");
  return keyring;
}
