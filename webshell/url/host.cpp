#include "webshell/url/host.h"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "webshell/url/percent_encoding.h"

namespace webshell::url {

namespace {

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

std::vector<std::string_view> split_on_dot(std::string_view input) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

// Values past this are all simply "too large"; capping keeps the arithmetic
// safe for parts of any length.
constexpr uint64_t kNumberCap = uint64_t{1} << 40;

struct Ipv4Number {
  uint64_t value;
  bool non_decimal;
};

std::optional<Ipv4Number> ipv4_number_parser(std::string_view input) {
  if (input.empty()) return std::nullopt;
  bool non_decimal = false;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    non_decimal = true;
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    non_decimal = true;
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return Ipv4Number{0, true};
  uint64_t value = 0;
  for (char c : input) {
    int digit;
    if (radix == 16) {
      if (!is_ascii_hex_digit(c)) return std::nullopt;
      digit = hex_value(c);
    } else {
      if (!is_ascii_digit(c)) return std::nullopt;
      digit = c - '0';
      if (digit >= radix) return std::nullopt;
    }
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    if (value > kNumberCap) value = kNumberCap;
  }
  return Ipv4Number{value, non_decimal};
}

bool ends_in_a_number(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dot(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  return ipv4_number_parser(last).has_value();
}

webshell::Result<uint32_t> ipv4_parser(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dot(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return webshell::make_error("IPv4-too-many-parts");
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<Ipv4Number> number = ipv4_number_parser(part);
    if (!number) return webshell::make_error("IPv4-non-numeric-part");
    numbers.push_back(number->value);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return webshell::make_error("IPv4-out-of-range-part");
  }
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return webshell::make_error("IPv4-out-of-range-part");
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(ipv4);
}

std::string ipv4_serializer(uint32_t address) {
  std::string output;
  for (int shift = 24; shift >= 0; shift -= 8) {
    output += std::to_string((address >> shift) & 0xFF);
    if (shift) output += '.';
  }
  return output;
}

using Ipv6Address = std::array<uint16_t, 8>;

webshell::Result<Ipv6Address> ipv6_parser(std::string_view input) {
  Ipv6Address address{};
  size_t piece_index = 0;
  std::optional<size_t> compress;
  size_t pointer = 0;
  const size_t n = input.size();
  auto at = [&](size_t k) -> char { return k < n ? input[k] : '\0'; };
  auto eof = [&] { return pointer >= n; };

  if (at(pointer) == ':' && !eof()) {
    if (at(pointer + 1) != ':' || pointer + 1 >= n)
      return webshell::make_error("IPv6-invalid-compression");
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (!eof()) {
    if (piece_index == 8) return webshell::make_error("IPv6-too-many-pieces");
    if (input[pointer] == ':') {
      if (compress) return webshell::make_error("IPv6-multiple-compression");
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && !eof() && is_ascii_hex_digit(input[pointer])) {
      value = value * 0x10 + static_cast<uint32_t>(hex_value(input[pointer]));
      ++pointer;
      ++length;
    }
    if (!eof() && input[pointer] == '.') {
      if (length == 0) return webshell::make_error("IPv4-in-IPv6-invalid-code-point");
      pointer -= length;
      if (piece_index > 6) return webshell::make_error("IPv4-in-IPv6-too-many-pieces");
      int numbers_seen = 0;
      while (!eof()) {
        std::optional<uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (input[pointer] == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return webshell::make_error("IPv4-in-IPv6-invalid-code-point");
          }
        }
        if (eof() || !is_ascii_digit(input[pointer])) {
          return webshell::make_error("IPv4-in-IPv6-invalid-code-point");
        }
        while (!eof() && is_ascii_digit(input[pointer])) {
          const uint32_t number = static_cast<uint32_t>(input[pointer] - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return webshell::make_error("IPv4-in-IPv6-invalid-code-point");
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return webshell::make_error("IPv4-in-IPv6-out-of-range-part");
          ++pointer;
        }
        address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return webshell::make_error("IPv4-in-IPv6-too-few-parts");
      break;
    } else if (!eof() && input[pointer] == ':') {
      ++pointer;
      if (eof()) return webshell::make_error("IPv6-invalid-code-point");
    } else if (!eof()) {
      return webshell::make_error("IPv6-invalid-code-point");
    }
    address[piece_index] = static_cast<uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return webshell::make_error("IPv6-too-few-pieces");
  }
  return address;
}

std::string ipv6_serializer(const Ipv6Address& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<size_t> compress;
  size_t best_length = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_length = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string output = "[";
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress && *compress == i) {
      output += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const uint16_t piece = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (piece >> shift) & 0xF;
      if (digit || started || shift == 0) {
        output += kHex[digit];
        started = true;
      }
    }
    if (i != 7) output += ':';
  }
  output += ']';
  return output;
}

webshell::Result<std::string> opaque_host_parser(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
      return webshell::make_error("host-invalid-code-point");
    }
  }
  return percent_encode(input, PercentEncodeSet::C0Control);
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string ascii_lowercase(std::string_view text) {
  std::string output(text);
  for (char& c : output) c = ascii_lower(c);
  return output;
}

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

struct Idn2Free {
  void operator()(uint8_t* text) const { idn2_free(text); }
};

// Converts one label through libidn2. A-labels ("xn--...") are decoded and
// checked there, which is what refuses invalid Punycode and labels that the
// mapping or the joiner and bidi rules do not allow. The round trip check is
// skipped for labels that are converted from Unicode: it adds nothing for them
// and wrongly refuses some that the mapping allows (an ASCII symbol next to a
// non-ASCII letter, for instance).
std::optional<std::string> idn2_label_to_ascii(const std::string& label) {
  const bool a_label = is_ascii(label);
  const int flags = IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT |
                    (a_label ? IDN2_ALABEL_ROUNDTRIP : IDN2_NO_ALABEL_ROUNDTRIP);
  uint8_t* raw = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()), &raw, flags);
  std::unique_ptr<uint8_t, Idn2Free> output(raw);
  if (rc != IDN2_OK || !output) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(output.get()));
}

// The label separators that UTS #46 maps to '.', as UTF-8.
size_t label_separator_length(std::string_view text, size_t at) {
  if (text[at] == '.') return 1;
  const std::string_view rest = text.substr(at);
  for (std::string_view separator : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"}) {
    if (rest.substr(0, 3) == separator) return 3;
  }
  return 0;
}

// The name is converted a label at a time. libidn2 also enforces the hyphen
// and DNS length rules of IDNA2008, which the URL parser turns off; ASCII
// labels, where those rules mostly bite, therefore skip it, and long names are
// never judged as a whole.
std::optional<std::string> domain_to_ascii_by_label(std::string_view domain) {
  std::string output;
  size_t start = 0;
  for (size_t i = 0;; ++i) {
    const bool at_end = i >= domain.size();
    const size_t separator = at_end ? 0 : label_separator_length(domain, i);
    if (!at_end && separator == 0) continue;
    const std::string label(domain.substr(start, i - start));
    if (is_ascii(label) && !starts_with_ace_prefix(label)) {
      output += ascii_lowercase(label);
    } else if (!label.empty()) {
      std::optional<std::string> converted = idn2_label_to_ascii(label);
      if (!converted) return std::nullopt;
      output += *converted;
    }
    if (at_end) break;
    output += '.';
    i += separator - 1;
    start = i + 1;
  }
  return output;
}

}  // namespace

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

webshell::Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  if (is_ascii(domain)) {
    // An all-ASCII name only needs lower-casing: A-labels in it are taken as
    // written, as browsers do.
    result = ascii_lowercase(domain);
  } else {
    // libidn2 reads C strings, so it would cut a name at a NUL. The mapping
    // keeps a NUL as it is, which then makes the name invalid anyway.
    if (domain.find('\0') != std::string_view::npos)
      return webshell::make_error("domain-invalid-code-point");
    std::optional<std::string> converted = domain_to_ascii_by_label(domain);
    if (!converted) return webshell::make_error("domain-to-ASCII");
    result = std::move(*converted);
  }
  if (result.empty()) return webshell::make_error("domain-to-ASCII");
  for (char c : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return webshell::make_error("domain-invalid-code-point");
    }
  }
  return result;
}

webshell::Result<std::string> host_parser(std::string_view input, HostKind kind) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return webshell::make_error("IPv6-unclosed");
    Ipv6Address address = TRY(ipv6_parser(input.substr(1, input.size() - 2)));
    return ipv6_serializer(address);
  }
  if (kind == HostKind::Opaque) return opaque_host_parser(input);
  const std::string domain = utf8_decode_lossy(percent_decode(input));
  std::string ascii_domain = TRY(domain_to_ascii(domain));
  if (ends_in_a_number(ascii_domain)) {
    const uint32_t address = TRY(ipv4_parser(ascii_domain));
    return ipv4_serializer(address);
  }
  return ascii_domain;
}

}  // namespace webshell::url
