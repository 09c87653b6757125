#pragma once

// A plain base64 decoder written from the chunk rules, to judge the real one
// by: symbols add 6 bits to a queue that gives a byte whenever it holds 8,
// blanks are skipped, the first "=" ends the text, any other byte fails.

#include <optional>
#include <string_view>
#include <vector>

inline std::optional<std::vector<unsigned char>> reference_decode_base64(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> out;
  unsigned queue = 0;
  int queued_bits = 0;
  for (char c : text) {
    if (c == '=') break;
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    const size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    queue = (queue << 6) | static_cast<unsigned>(value);
    queued_bits += 6;
    if (queued_bits >= 8) {
      queued_bits -= 8;
      out.push_back(static_cast<unsigned char>(queue >> queued_bits));
      queue &= (1u << queued_bits) - 1;
    }
  }
  return out;
}
