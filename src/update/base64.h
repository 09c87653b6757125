#pragma once

// The chunk encoding of update downloads: standard base64, read leniently.
// Blanks (tab, line feed, carriage return, space) are skipped wherever they
// stand, the first "=" ends the text, and bits that do not fill a byte are
// dropped. Nothing else is tolerated: "-", "_" and every non-ASCII byte fail.

#include <cstddef>
#include <optional>
#include <string_view>

// The room decode_base64 needs for a text of `length` bytes: never less than
// the decoded size, with a little slack that lets the decoder write whole words.
constexpr std::size_t base64_decoded_capacity(std::size_t length) {
  return 3 * (length / 4) + 3;
}

// Decodes `text` into `out`, which holds base64_decoded_capacity(text.size())
// bytes (bytes past the decoded length may be overwritten). Returns the number
// of decoded bytes, or nothing when the text holds a byte outside the alphabet
// before its end.
std::optional<std::size_t> decode_base64(std::string_view text, unsigned char* out);
