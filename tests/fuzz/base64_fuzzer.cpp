// The chunk decoder against the plain decoder of reference_base64.h: both
// must agree on every input, and the decoder must stay inside the room it
// asks for.
//
// Each input is decoded twice: as it is, and turned mostly into symbols, so
// that the long runs of symbols that the fast paths take are common too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reference_base64.h"
#include "src/update/base64.h"

namespace {

void check(std::string_view text) {
  // Exactly the room promised, on the heap, so that AddressSanitizer sees a
  // write one byte past it.
  const size_t room = base64_decoded_capacity(text.size());
  auto out = std::make_unique<unsigned char[]>(room);
  const std::optional<size_t> decoded = decode_base64(text, out.get());
  const std::optional<std::vector<unsigned char>> expected = reference_decode_base64(text);
  if (decoded.has_value() != expected.has_value()) std::abort();
  if (!decoded) return;
  if (*decoded != expected->size() || *decoded > room) std::abort();
  if (*decoded && std::memcmp(out.get(), expected->data(), *decoded) != 0) std::abort();
}

// Mostly symbols; now and then a blank, an "=" or a byte outside the alphabet.
std::string as_symbols(const uint8_t* data, size_t size) {
  static constexpr char kSymbols[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text(size, 'A');
  for (size_t i = 0; i < size; ++i) {
    const uint8_t byte = data[i];
    if (byte < 0xF8) {
      text[i] = kSymbols[byte % 64];
    } else {
      static constexpr char kOthers[] = {' ', '\n', '\t', '\r', '=', '-', '_', '\x80'};
      text[i] = kOthers[byte - 0xF8];
    }
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check(std::string_view(reinterpret_cast<const char*>(data), size));
  // The same text at every offset of a word, for the block loads.
  const std::string symbols = as_symbols(data, size);
  for (size_t shift = 0; shift < 4 && shift <= symbols.size(); ++shift) {
    check(std::string_view(symbols).substr(shift));
  }
  return 0;
}
