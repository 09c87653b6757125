/*
 * Turns the host text of a URL into its normalized form, or into a named error. host_parser
 * chooses the path: a leading "[" means IPv6, an opaque host is only checked and percent-encoded,
 * and anything else is decoded, converted to ASCII and then tested for being an IPv4 address.
 * Addresses are parsed to numbers and written out again, so different spellings of one address end
 * up as the same text. The order counts: the IPv4 test has to see the converted name, since
 * escapes and non-ASCII digits can spell a number. The one lasting state is the ICU instance,
 * opened on first need.
 */
#include "webshell/url/host.h"

#include <unicode/uidna.h>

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
// Callers check is_ascii_hex_digit first; for any other character the result has no meaning.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Returns at least one part, so callers may use back() unchecked: "" gives one empty part, "1.2."
// gives "1", "2" and "". The parts are views into the input and must not outlive it.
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

// Reads one part as hexadecimal after "0x", octal after a leading "0", otherwise decimal: "0x1F"
// is 31, "010" is 8, and "08" is no number because 8 is not an octal digit. A lone "0" is too
// short for the prefix tests and stays decimal.
std::optional<Ipv4Number> ipv4_number_parser(std::string_view input) {
  if (input.empty()) return std::nullopt;
  bool non_decimal = false;
  int radix = 10;
  // Tested before the octal case, which would also match "0x10" and then fail on the "x".
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    non_decimal = true;
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    non_decimal = true;
    input.remove_prefix(1);
    radix = 8;
  }
  // Reached by a bare "0x", which counts as zero.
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
    // The cap lies above 2^32, the largest limit ipv4_parser compares with, so a capped value is
    // still refused there.
    if (value > kNumberCap) value = kNumberCap;
  }
  return Ipv4Number{value, non_decimal};
}

bool ends_in_a_number(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dot(input);
  // One trailing dot is ignored, so "1.2.3.4." still counts as an address.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone are enough, even where the number parser would fail: "a.09" goes to ipv4_parser
  // and is refused there instead of passing as a name. The call below adds the hexadecimal forms,
  // such as "a.0x1f".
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
  // The last part covers 5 - n bytes for n parts: one part may go up to 2^32 - 1, two leave it 24
  // bits, four leave it 8. The shift is done in 64 bits because 32 is a possible count.
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return webshell::make_error("IPv4-out-of-range-part");
  uint64_t ipv4 = numbers.back();
  // The range checks above keep the parts from overlapping, so the sum fits in 32 bits.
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

// Takes the text between the brackets. Pieces are stored from the left as they are read, and
// compress remembers the index just after the "::"; the end of the function moves the later pieces
// to the right. Unwritten pieces stay zero from the initializer.
webshell::Result<Ipv6Address> ipv6_parser(std::string_view input) {
  Ipv6Address address{};
  size_t piece_index = 0;
  std::optional<size_t> compress;
  size_t pointer = 0;
  const size_t n = input.size();
  auto at = [&](size_t k) -> char { return k < n ? input[k] : '\0'; };
  auto eof = [&] { return pointer >= n; };

  // A leading colon is valid only as half of "::". The gap takes a piece of its own, so it stands
  // for at least one zero piece.
  if (at(pointer) == ':' && !eof()) {
    if (at(pointer + 1) != ':' || pointer + 1 >= n)
      return webshell::make_error("IPv6-invalid-compression");
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (!eof()) {
    // Checked before a piece is read, which keeps the writes to address[piece_index] below within
    // the array.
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
      // The digits were just read as hexadecimal; step back and read them again as decimal.
      pointer -= length;
      // The dotted form fills two pieces, so it can start at index 6 at the latest.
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
          // Tested after each digit, so the number cannot grow far enough to overflow.
          if (*ipv4_piece > 255) return webshell::make_error("IPv4-in-IPv6-out-of-range-part");
          ++pointer;
        }
        address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return webshell::make_error("IPv4-in-IPv6-too-few-parts");
      // The loop above ran to the end of the input, and both pieces are already stored. Falling
      // through would write value at piece_index, which may be 8 by now.
      break;
    } else if (!eof() && input[pointer] == ':') {
      ++pointer;
      // A single colon at the end is an error; "1::" passes because its second colon is still
      // unread here.
      if (eof()) return webshell::make_error("IPv6-invalid-code-point");
    } else if (!eof()) {
      return webshell::make_error("IPv6-invalid-code-point");
    }
    address[piece_index] = static_cast<uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Moves the pieces after the gap to the end, last one first. For "1::2" the gap is at 2 and
    // piece_index is 3, so one swap exchanges address[2] and address[7], giving 1:0:0:0:0:0:0:2.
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
  // Starting at 1 leaves a lone zero piece written as "0"; the strict comparison below keeps the
  // earlier of two equally long runs.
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
      // After an earlier piece its own ":" is already written, so one more completes the "::". The
      // rest of the run is skipped through ignore0.
      output += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const uint16_t piece = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (piece >> shift) & 0xF;
      // Drops leading zeros, but the last digit is written regardless, so a zero piece gives "0"
      // and 0x00a0 gives "a0".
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

// Neither lower-cased nor tried as IPv4. Characters are checked before encoding; "%" is not among
// the forbidden ones, so escapes in the input get past the check. An empty host is not refused
// here.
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
    // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
    // the cast.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string ascii_lowercase(std::string_view text) {
  std::string output(text);
  for (char& c : output) c = ascii_lower(c);
  return output;
}

// The URL Standard's UTS #46 settings: non-transitional, bidi and joiner
// rules checked, no STD3 rules. ICU has no switch for the hyphen and DNS
// length checks, which the standard turns off, so their errors are ignored.
constexpr uint32_t kIdnaOptions = UIDNA_NONTRANSITIONAL_TO_ASCII |
                                  UIDNA_NONTRANSITIONAL_TO_UNICODE | UIDNA_CHECK_BIDI |
                                  UIDNA_CHECK_CONTEXTJ;
constexpr uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

struct IdnaClose {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// Opened once; ICU allows concurrent use of one instance. Null when ICU
// cannot open it (its data missing), and then every conversion fails.
const UIDNA* uts46() {
  // A function-local static, so its initialization runs once even when several threads arrive
  // together.
  static const std::unique_ptr<UIDNA, IdnaClose> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(kIdnaOptions, &status);
    if (U_FAILURE(status)) {
      if (idna) uidna_close(idna);
      idna = nullptr;
    }
    return std::unique_ptr<UIDNA, IdnaClose>(idna);
  }();
  return instance.get();
}

// The whole name at once, so that the bidi rule sees every label as UTS #46
// asks. ICU takes the length, so a NUL inside cannot cut the name short.
std::optional<std::string> uts46_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  // The bound keeps both the length and the buffer size, 64 bytes larger, within ICU's 32-bit
  // integers.
  if (!idna || domain.size() > static_cast<size_t>(INT32_MAX / 4)) return std::nullopt;
  const auto length = static_cast<int32_t>(domain.size());
  // Punycode never grows a name by more than a few bytes a label; retried
  // once with the size ICU asks for.
  std::string output(domain.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t written =
        uidna_nameToASCII_UTF8(idna, domain.data(), length, output.data(),
                               static_cast<int32_t>(output.size()), &info, &status);
    // On overflow ICU returns the length it needs. A second overflow is not retried and counts as
    // a failure below.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      output.assign(static_cast<size_t>(written), '\0');
      continue;
    }
    // ICU reports an invalid name in info.errors while status still says success, so both have to
    // be checked.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    output.resize(static_cast<size_t>(written));
    return output;
  }
  return std::nullopt;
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

// Adds the remaining control characters and "%". host_parser has already decoded the name once, so
// a "%" found here is left over, as from "%25".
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
    // Without STD3 rules the mapping keeps a NUL as it is, which makes the
    // name invalid anyway; refused here whatever the library does with it.
    if (domain.find('\0') != std::string_view::npos)
      return webshell::make_error("domain-invalid-code-point");
    std::optional<std::string> converted = uts46_to_ascii(domain);
    if (!converted) return webshell::make_error("domain-to-ASCII");
    result = std::move(*converted);
  }
  // Catches an empty input as well as a name that the mapping reduces to nothing, such as a single
  // soft hyphen.
  if (result.empty()) return webshell::make_error("domain-to-ASCII");
  // Run on the result, not the input, because the mapping can produce forbidden characters: a
  // full-width solidus turns into "/".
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
  // Decoded before the conversion, since escapes may spell the UTF-8 bytes of a non-ASCII name.
  const std::string domain = utf8_decode_lossy(percent_decode(input));
  std::string ascii_domain = TRY(domain_to_ascii(domain));
  // A name that ends in a number must be a valid IPv4 address; there is no falling back to a plain
  // name, so "1.2.3.4.5" is an error.
  if (ends_in_a_number(ascii_domain)) {
    const uint32_t address = TRY(ipv4_parser(ascii_domain));
    return ipv4_serializer(address);
  }
  return ascii_domain;
}

}  // namespace webshell::url
