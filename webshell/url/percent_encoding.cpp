#include "webshell/url/percent_encoding.h"

#include <array>
#include <cstdint>

namespace webshell::url {

namespace {

constexpr uint8_t kC0Control = 1 << 0;
constexpr uint8_t kFragment = 1 << 1;
constexpr uint8_t kQuery = 1 << 2;
constexpr uint8_t kSpecialQuery = 1 << 3;
constexpr uint8_t kPath = 1 << 4;
constexpr uint8_t kUserinfo = 1 << 5;
constexpr uint8_t kComponent = 1 << 6;

// Each set is a superset of the one before it in this chain, except that the
// fragment set and the special-query set branch off the query line.
constexpr std::array<uint8_t, 256> build_table() {
  std::array<uint8_t, 256> table{};
  auto add = [&table](unsigned char c, uint8_t bits) { table[c] |= bits; };
  constexpr uint8_t all =
      kC0Control | kFragment | kQuery | kSpecialQuery | kPath | kUserinfo | kComponent;
  for (int c = 0; c < 0x20; ++c) add(static_cast<unsigned char>(c), all);
  for (int c = 0x7F; c < 0x100; ++c) add(static_cast<unsigned char>(c), all);
  constexpr uint8_t from_query = kQuery | kSpecialQuery | kPath | kUserinfo | kComponent;
  add(' ', kFragment | from_query);
  add('"', kFragment | from_query);
  add('<', kFragment | from_query);
  add('>', kFragment | from_query);
  add('`', kFragment | kPath | kUserinfo | kComponent);
  add('#', from_query);
  add('\'', kSpecialQuery);
  constexpr uint8_t from_path = kPath | kUserinfo | kComponent;
  for (unsigned char c : {'?', '^', '{', '}'}) add(c, from_path);
  constexpr uint8_t from_userinfo = kUserinfo | kComponent;
  for (unsigned char c : {'/', ':', ';', '=', '@', '[', '\\', ']', '|'}) add(c, from_userinfo);
  for (unsigned char c : {'$', '%', '&', '+', ','}) add(c, kComponent);
  return table;
}

constexpr std::array<uint8_t, 256> kTable = build_table();

constexpr uint8_t bit_of(PercentEncodeSet set) {
  switch (set) {
    case PercentEncodeSet::C0Control:
      return kC0Control;
    case PercentEncodeSet::Fragment:
      return kFragment;
    case PercentEncodeSet::Query:
      return kQuery;
    case PercentEncodeSet::SpecialQuery:
      return kSpecialQuery;
    case PercentEncodeSet::Path:
      return kPath;
    case PercentEncodeSet::Userinfo:
      return kUserinfo;
    case PercentEncodeSet::Component:
      return kComponent;
  }
  return kC0Control;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool in_percent_encode_set(unsigned char byte, PercentEncodeSet set) {
  return (kTable[byte] & bit_of(set)) != 0;
}

void percent_encode_append(std::string& output, std::string_view input, PercentEncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const uint8_t bit = bit_of(set);
  for (char ch : input) {
    const auto byte = static_cast<unsigned char>(ch);
    if (kTable[byte] & bit) {
      output += '%';
      output += kHex[byte >> 4];
      output += kHex[byte & 0xF];
    } else {
      output += ch;
    }
  }
}

std::string percent_encode(std::string_view input, PercentEncodeSet set) {
  std::string output;
  output.reserve(input.size());
  percent_encode_append(output, input, set);
  return output;
}

std::string percent_decode(std::string_view input) {
  std::string output;
  output.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size()) {
      const int high = hex_value(input[i + 1]);
      const int low = hex_value(input[i + 2]);
      if (high >= 0 && low >= 0) {
        output += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    output += input[i];
  }
  return output;
}

std::string utf8_decode_lossy(std::string_view input) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string output;
  output.reserve(input.size());
  size_t i = 0;
  const size_t n = input.size();
  auto byte_at = [&input](size_t k) { return static_cast<unsigned char>(input[k]); };
  while (i < n) {
    const unsigned char lead = byte_at(i);
    if (lead < 0x80) {
      output += static_cast<char>(lead);
      ++i;
      continue;
    }
    size_t needed = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) lower = 0xA0;
      if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;
    } else {
      output += kReplacement;
      ++i;
      continue;
    }
    // A sequence that breaks off is replaced as one unit, up to the first
    // byte that cannot continue it; that byte is looked at again.
    size_t j = i + 1;
    size_t seen = 0;
    while (seen < needed && j < n) {
      const unsigned char next = byte_at(j);
      if (next < lower || next > upper) break;
      lower = 0x80;
      upper = 0xBF;
      ++j;
      ++seen;
    }
    if (seen == needed) {
      output.append(input.substr(i, j - i));
    } else {
      output += kReplacement;
    }
    i = j;
  }
  return output;
}

}  // namespace webshell::url
