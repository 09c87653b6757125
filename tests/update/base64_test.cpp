/*
 * Checks decode_base64 in two ways: against a table of fixed answers, and against a slow reference
 * decoder on generated texts. Both decoders answer with an optional string, so a refusal and an
 * empty result stay distinct. The table is run through both, which keeps the reference itself
 * honest before the fuzz tests lean on it. A last test ties base64_decoded_capacity to the sizes
 * that decoding really gives.
 */
#include "src/update/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/update/private_environment.h"

namespace {

std::optional<std::string> decode(std::string_view text) {
  std::vector<unsigned char> buffer(base64_decoded_capacity(text.size()));
  // The decoder receives no buffer length, so the capacity computed from the text size is the one
  // bound on what it may write.
  const std::optional<std::size_t> size = decode_base64(text, buffer.data());
  if (!size) return std::nullopt;
  EXPECT_LE(*size, buffer.size());
  return std::string(reinterpret_cast<const char*>(buffer.data()), *size);
}

// The decoding rules one byte at a time, with a bit queue, as plainly as
// they can be written; the fast decoder must agree with it on every input.
std::optional<std::string> reference_decode(std::string_view text) {
  // The position of a symbol in this string is its six-bit value, so the order of the characters
  // matters.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned queue = 0;
  int queued_bits = 0;
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    if (c == '=') break;
    const std::size_t value = alphabet.find(c);
    if (c == '\0' || value == std::string::npos) return std::nullopt;
    // At most six bits wait here before a symbol is added, so twelve are needed at most; the mask
    // stops older, already emitted bits from piling up. For "QU" the values 16 and 20 make 1044
    // with twelve bits queued, and 1044 >> 4 is 65, the letter "A".
    queue = (queue << 6 | static_cast<unsigned>(value)) & 0xFFFF;
    queued_bits += 6;
    if (queued_bits >= 8) {
      queued_bits -= 8;
      out += static_cast<char>(queue >> queued_bits);
    }
  }
  // Fewer than eight bits may still be queued and they are no error: "Q" alone leaves six bits and
  // gives an empty string, not nothing.
  return out;
}

std::string printable(std::string_view text) {
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up compare and shift as positive
  // numbers; 0xC3 comes out as \xc3.
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct DecodeCase {
  std::string text;
  std::optional<std::string> expected;  // nothing: "bad base64"
};

// GoogleTest prints a parameter through this operator, so a failing case shows its text with
// control bytes made visible.
std::ostream& operator<<(std::ostream& out, const DecodeCase& c) {
  return out << "text \"" << printable(c.text) << "\"";
}

class Base64Test : public testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Test, DecodesLeniently) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(decode(c.text), c.expected);
  EXPECT_EQ(reference_decode(c.text), c.expected) << "the reference model disagrees";
}

// These 71 bytes encode to 96 symbols, the last of them a single "=". Cases that append bytes
// after that "=" therefore expect them to be ignored.
const std::string kFox = "The quick brown fox jumps over the lazy dog, again and again and again!";
const std::string kFoxText =
    "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZywgYWdhaW4gYW5kIGFnYWluIGFuZCBhZ2Fp"
    "biE=";

// An "=" ends decoding wherever it stands, so what follows is not even checked: put after 64
// symbols, or 16 groups of three bytes, it leaves the first 48 bytes. A foreign byte before any
// "=" refuses the whole text instead.
INSTANTIATE_TEST_SUITE_P(
    Texts, Base64Test,
    testing::Values(DecodeCase{"QUJD", "ABC"}, DecodeCase{"Q U\tJ\rD\n", "ABC"},
                    DecodeCase{" \n\r\tQ\n\nU J  D", "ABC"}, DecodeCase{"QUJD=garbage!", "ABC"},
                    DecodeCase{"QQ==", "A"}, DecodeCase{"QQ", "A"}, DecodeCase{"QUI", "AB"},
                    DecodeCase{"QUI=", "AB"}, DecodeCase{"Q", ""}, DecodeCase{"Q===", ""},
                    DecodeCase{"QQ=QUJD", "A"}, DecodeCase{"", ""}, DecodeCase{"=", ""},
                    DecodeCase{"=-_\xFF", ""}, DecodeCase{"  \n", ""},
                    // Leftover bits need not be zero and are dropped.
                    DecodeCase{"QR", "A"}, DecodeCase{"QUJ", "AB"}, DecodeCase{"QUJDQ", "ABC"},
                    DecodeCase{"QU-", std::nullopt}, DecodeCase{"QUJD_", std::nullopt},
                    DecodeCase{"-QUJD", std::nullopt}, DecodeCase{"QUJD\xC3\xA9", std::nullopt},
                    DecodeCase{"QU\vJD", std::nullopt}, DecodeCase{"QU\fJD", std::nullopt},
                    DecodeCase{std::string("QU\0JD", 5), std::nullopt},
                    DecodeCase{"QUJD.", std::nullopt}, DecodeCase{"+/+/", "\xFB\xFF\xBF"},
                    DecodeCase{"////", "\xFF\xFF\xFF"}, DecodeCase{"AAAA", std::string(3, '\0')},
                    DecodeCase{"09az", "\xD3\xD6\xB3"},
                    // Long enough for the wide paths, with blanks and ends in awkward places.
                    DecodeCase{kFoxText, kFox},
                    DecodeCase{kFoxText.substr(0, 40) + "\n" + kFoxText.substr(40), kFox},
                    DecodeCase{kFoxText.substr(0, 33) + " " + kFoxText.substr(33), kFox},
                    DecodeCase{kFoxText.substr(0, 64) + "=" + kFoxText.substr(64),
                               kFox.substr(0, 48)},
                    DecodeCase{kFoxText.substr(0, 63) + "-" + kFoxText.substr(63), std::nullopt},
                    DecodeCase{kFoxText.substr(0, 31) + "_" + kFoxText.substr(31), std::nullopt},
                    DecodeCase{kFoxText + "\xE2\x82\xAC", kFox}));

// A chunk that a page sends in one piece, cut into lines, or with an "=" early.
TEST(Base64Fuzz, AgreesWithTheReferenceOnRandomTexts) {
  // The fixed seed makes each run produce the same texts, so a failure can be repeated.
  std::mt19937 random(20261230);
  const std::string specials = "\t\n\r =-_.\xC3\xFF";
  for (int round = 0; round < 3000; ++round) {
    std::string bytes(random() % 300, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    std::string text = base64_encode(bytes);
    // Every fourth round leaves the encoded text untouched, and other rounds may draw zero as
    // well. Those texts must also decode back to the very bytes they came from, which comparing
    // the two decoders alone would not prove.
    const int insertions = round % 4 == 0 ? 0 : static_cast<int>(random() % 4);
    for (int i = 0; i < insertions; ++i) {
      // The extra one in the range allows an insertion at the very end, and keeps the divisor
      // above zero when the text is empty.
      text.insert(random() % (text.size() + 1), 1, specials[random() % specials.size()]);
    }
    ASSERT_EQ(decode(text), reference_decode(text)) << "text \"" << printable(text) << "\"";
    if (insertions == 0) {
      ASSERT_EQ(decode(text), bytes) << "text \"" << printable(text) << "\"";
    }
  }
}

// Every byte value at every position of a text long enough for 32-symbol
// blocks: each must be classified as the one-byte-at-a-time rules say.
TEST(Base64Fuzz, EveryByteValueAtEveryPosition) {
  std::string bytes(120, '\0');
  // The factor 37 is odd, so these 120 bytes all differ modulo 256 and the text is not one
  // repeated pattern.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37 + 11);
  const std::string text = base64_encode(bytes);  // 160 symbols, no padding
  for (std::size_t position = 0; position < text.size(); ++position) {
    for (int value = 0; value < 256; ++value) {
      std::string changed = text;
      changed[position] = static_cast<char>(value);
      ASSERT_EQ(decode(changed), reference_decode(changed))
          << "byte " << value << " at position " << position;
    }
  }
}

TEST(Base64Capacity, HoldsTheLargestResultOfEveryLength) {
  for (std::size_t length = 0; length < 64; ++length) {
    const std::string text(length, 'A');
    EXPECT_GE(base64_decoded_capacity(length), length * 6 / 8) << "length " << length;
    // Each "A" adds six zero bits, and only whole bytes count: five symbols hold 30 bits and give
    // three bytes.
    EXPECT_EQ(decode(text)->size(), length * 6 / 8) << "length " << length;
  }
  // 4000 symbols decode to 3000 bytes at most, so this pins three bytes of room beyond the result.
  EXPECT_EQ(base64_decoded_capacity(4000), 3003u);
}

}  // namespace
