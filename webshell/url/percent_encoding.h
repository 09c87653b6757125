#pragma once

// Percent-encoding and -decoding of byte strings, with the encode sets that the
// URL parser applies to each component.

#include <string>
#include <string_view>

namespace webshell::url {

enum class PercentEncodeSet {
  C0Control,
  Fragment,
  Query,
  SpecialQuery,
  Path,
  Userinfo,
  Component,
};

bool in_percent_encode_set(unsigned char byte, PercentEncodeSet set);

// Appends `input` to `output`, each byte of the set written as %XX. Input is
// UTF-8, so encoding byte by byte equals encoding each code point's bytes.
void percent_encode_append(std::string& output, std::string_view input, PercentEncodeSet set);
std::string percent_encode(std::string_view input, PercentEncodeSet set);

// Replaces each %XX with its byte; a '%' not followed by two hex digits stays.
std::string percent_decode(std::string_view input);

// Replaces each ill-formed UTF-8 sequence with U+FFFD, as a decoder does, so
// that later steps always see well-formed text.
std::string utf8_decode_lossy(std::string_view input);

}  // namespace webshell::url
