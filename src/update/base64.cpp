#include "src/update/base64.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VELTO_BASE64_AVX2 1
#endif

namespace {

// Classes of a byte besides the 64 symbol values.
constexpr std::uint8_t kSkip = 0x40;
constexpr std::uint8_t kEnd = 0x41;
constexpr std::uint8_t kBad = 0x80;

constexpr std::array<std::uint8_t, 256> make_symbol_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kBad;
  for (int i = 0; i < 26; ++i) {
    table['A' + i] = static_cast<std::uint8_t>(i);
    table['a' + i] = static_cast<std::uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::uint8_t>(52 + i);
  table['+'] = 62;
  table['/'] = 63;
  table['\t'] = kSkip;
  table['\n'] = kSkip;
  table['\r'] = kSkip;
  table[' '] = kSkip;
  table['='] = kEnd;
  return table;
}

constexpr std::array<std::uint8_t, 256> kSymbols = make_symbol_table();

// For the fast path: a symbol's value already shifted into its place in a
// 24-bit group; anything that is not a symbol sets a bit above the group.
constexpr std::uint32_t kNotSymbol = 0x01000000;

constexpr std::array<std::uint32_t, 256> make_shifted_table(int shift) {
  std::array<std::uint32_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    table[i] = kSymbols[i] < 64 ? static_cast<std::uint32_t>(kSymbols[i]) << shift : kNotSymbol;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kShifted0 = make_shifted_table(18);
constexpr std::array<std::uint32_t, 256> kShifted1 = make_shifted_table(12);
constexpr std::array<std::uint32_t, 256> kShifted2 = make_shifted_table(6);
constexpr std::array<std::uint32_t, 256> kShifted3 = make_shifted_table(0);

struct Cursor {
  const unsigned char* in;
  unsigned char* out;
};

// Whole groups of four symbols, until a group holds anything else. Four
// bytes of text never give more than three of output, so the output has room.
Cursor decode_groups(Cursor cursor, const unsigned char* end) {
  const unsigned char* in = cursor.in;
  unsigned char* out = cursor.out;
  while (end - in >= 4) {
    const std::uint32_t group =
        kShifted0[in[0]] | kShifted1[in[1]] | kShifted2[in[2]] | kShifted3[in[3]];
    if (group & kNotSymbol) break;
    out[0] = static_cast<unsigned char>(group >> 16);
    out[1] = static_cast<unsigned char>(group >> 8);
    out[2] = static_cast<unsigned char>(group);
    in += 4;
    out += 3;
  }
  return {in, out};
}

#ifdef VELTO_BASE64_AVX2

struct Avx2Tables {
  __m256i low_nibble_masks;
  __m256i high_nibble_bits;
  __m256i offsets;
  __m256i nibble;
  __m256i slash;
  __m256i merge_pairs;
  __m256i merge_halves;
  __m256i pack_bytes;
  __m256i pack_halves;
};

// 32 symbols into 24 bytes, stored as 32 (the last 8 are overwritten by
// the next block). False, with nothing stored, when the block holds
// anything but symbols.
__attribute__((target("avx2"), always_inline)) inline bool decode_block_avx2(
    const Avx2Tables& t, const unsigned char* in, unsigned char* out) {
  const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), t.nibble);
  const __m256i mask = _mm256_shuffle_epi8(t.low_nibble_masks, _mm256_and_si256(text, t.nibble));
  const __m256i bit = _mm256_shuffle_epi8(t.high_nibble_bits, high);
  if (!_mm256_testz_si256(mask, bit)) return false;

  const __m256i offset =
      _mm256_shuffle_epi8(t.offsets, _mm256_add_epi8(high, _mm256_cmpeq_epi8(text, t.slash)));
  const __m256i values = _mm256_add_epi8(text, offset);
  const __m256i pairs = _mm256_maddubs_epi16(values, t.merge_pairs);
  const __m256i groups = _mm256_madd_epi16(pairs, t.merge_halves);
  const __m256i packed =
      _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, t.pack_bytes), t.pack_halves);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
  return true;
}

// Whole blocks of 32 symbols, until a block holds anything else; the scalar
// code takes over there.
__attribute__((target("avx2"))) Cursor decode_blocks_avx2(Cursor cursor, const unsigned char* end,
                                                          const unsigned char* out_end) {
  const Avx2Tables tables{
      // A byte is no symbol when the bit of its high nibble is set in the
      // mask of its low nibble. High nibbles 0, 1 and 8 to 15 share the bit
      // that every mask holds: no byte with them is a symbol.
      .low_nibble_masks =
          _mm256_setr_epi8(0x2B, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x07, 0x55,
                           0x57, 0x57, 0x57, 0x55, 0x2B, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03,
                           0x03, 0x03, 0x07, 0x55, 0x57, 0x57, 0x57, 0x55),
      .high_nibble_bits =
          _mm256_setr_epi8(0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x01, 0x01, 0x01, 0x01,
                           0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40,
                           0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01),
      // What to add to a symbol to get its value, by high nibble; index 1
      // is reached only by "/" (high nibble 2, moved down by one).
      .offsets = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16,
                                  19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0),
      .nibble = _mm256_set1_epi8(0x0F),
      .slash = _mm256_set1_epi8('/'),
      // Pairs of 6-bit values into 12 bits, then pairs of those into 24.
      .merge_pairs = _mm256_set1_epi32(0x01400140),
      .merge_halves = _mm256_set1_epi32(0x00011000),
      // The three bytes of each 32-bit lane, most significant first, packed
      // to the front of each 128-bit half; then the two halves side by side.
      .pack_bytes = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1,
                                     0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1),
      .pack_halves = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7),
  };

  const unsigned char* in = cursor.in;
  unsigned char* out = cursor.out;
  // Each block needs 32 bytes of text and 32 bytes of output room.
  const std::ptrdiff_t out_room = out_end - out;
  std::ptrdiff_t blocks = std::min((end - in) / 32, out_room < 32 ? 0 : (out_room - 8) / 24);
  for (; blocks >= 2; blocks -= 2) {
    if (!decode_block_avx2(tables, in, out)) return {in, out};
    if (!decode_block_avx2(tables, in + 32, out + 24)) return {in + 32, out + 24};
    in += 64;
    out += 48;
  }
  if (blocks == 1 && decode_block_avx2(tables, in, out)) {
    in += 32;
    out += 24;
  }
  return {in, out};
}

bool has_avx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

#endif

}  // namespace

std::optional<std::size_t> decode_base64(std::string_view text, unsigned char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = in + text.size();
  unsigned char* const out_begin = out;
  unsigned char* const out_end = out + base64_decoded_capacity(text.size());

  std::uint32_t bits = 0;  // the symbols of the group being read, 6 bits each
  int symbols = 0;
  while (in < end) {
    // The fast paths run at a group boundary; they stop in front of the
    // first group that holds a blank, an "=" or a bad byte.
    Cursor cursor{in, out};
#ifdef VELTO_BASE64_AVX2
    if (has_avx2()) cursor = decode_blocks_avx2(cursor, end, out_end);
#endif
    cursor = decode_groups(cursor, end);
    in = cursor.in;
    out = cursor.out;

    // One byte at a time until a group is complete again.
    while (in < end) {
      const std::uint8_t value = kSymbols[*in++];
      if (value < 64) {
        bits = bits << 6 | value;
        if (++symbols == 4) {
          out[0] = static_cast<unsigned char>(bits >> 16);
          out[1] = static_cast<unsigned char>(bits >> 8);
          out[2] = static_cast<unsigned char>(bits);
          out += 3;
          bits = 0;
          symbols = 0;
          break;
        }
      } else if (value == kSkip) {
        continue;
      } else if (value == kEnd) {
        in = end;  // what follows the first "=" is not looked at
      } else {
        return std::nullopt;
      }
    }
  }

  // A group cut short keeps the bytes it fills; the leftover bits are dropped.
  if (symbols == 2) {
    *out++ = static_cast<unsigned char>(bits >> 4);
  } else if (symbols == 3) {
    *out++ = static_cast<unsigned char>(bits >> 10);
    *out++ = static_cast<unsigned char>(bits >> 2);
  }
  return static_cast<std::size_t>(out - out_begin);
}
