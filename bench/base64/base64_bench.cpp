// Decoding speed of update chunks, in MiB of base64 text per second, beside
// memcpy of the same text into a buffer of the same size.
//
//   bench_base64 [seconds-per-figure]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "src/update/base64.h"

namespace {

// Only whole groups of three bytes are encoded: one or two left over would be dropped, without
// padding. The caller passes a multiple of three. A `line_length` of 0 means no line breaks.
std::string encode(const std::vector<unsigned char>& bytes, std::size_t line_length) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(bytes.size() / 3 * 4 + bytes.size() / 40 + 8);
  std::size_t column = 0;
  for (std::size_t i = 0; i + 3 <= bytes.size(); i += 3) {
    // The first byte lands in the top bits, so shifts of 18, 12, 6 and 0 take six bits at a time,
    // left to right: bytes 77, 97, 110 give 19, 22, 5, 46, which is "TWFu".
    const unsigned group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[group >> shift & 63];
    column += 4;
    if (line_length != 0 && column >= line_length) {
      out += "\r\n";
      column = 0;
    }
  }
  return out;
}

// Best time of a few runs, each repeating `work` for at least `seconds`.
template <typename Work>
double best_mib_per_second(std::size_t bytes, double seconds, Work work) {
  using clock = std::chrono::steady_clock;
  double best = 0;
  // The five runs share `seconds`: with 1.0, each goes on until 0.2 s have passed. The work is
  // done before the clock is looked at, so `rounds` is at least 1.
  for (int run = 0; run < 5; ++run) {
    std::size_t rounds = 0;
    const auto start = clock::now();
    std::chrono::duration<double> elapsed{};
    do {
      work();
      ++rounds;
      elapsed = clock::now() - start;
    } while (elapsed.count() < seconds / 5);
    const double rate = static_cast<double>(bytes) * rounds / elapsed.count() / (1 << 20);
    if (rate > best) best = rate;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  std::mt19937 random(1);

  std::printf("%-26s %12s %12s %8s\n", "base64 text", "decode MiB/s", "memcpy MiB/s", "ratio");
  bool ok = true;
  for (std::size_t line_length : {std::size_t{0}, std::size_t{76}}) {
    for (std::size_t size : {std::size_t{64} << 10, std::size_t{1} << 20, std::size_t{16} << 20}) {
      // `size` counts characters before line breaks: 65536 gives 49152 bytes, which encode to
      // 65536 characters. In lines of 76, 862 breaks add 1724 more, so that row is labelled 65
      // KiB.
      std::vector<unsigned char> bytes(size / 4 * 3);
      for (auto& b : bytes) b = static_cast<unsigned char>(random());
      const std::string text = encode(bytes, line_length);
      std::vector<unsigned char> decoded(base64_decoded_capacity(text.size()));
      std::vector<char> copy(text.size());

      std::size_t decoded_size = 0;
      const double decode_rate = best_mib_per_second(text.size(), seconds, [&] {
        // A failed decode counts as 0 bytes, which the size comparison below reports as a
        // mismatch.
        decoded_size = decode_base64(text, decoded.data()).value_or(0);
        // The empty asm takes the pointer and clobbers memory, so the compiler must assume the
        // buffer is read and cannot drop the work.
        asm volatile("" : : "r"(decoded.data()) : "memory");
      });
      const double copy_rate = best_mib_per_second(text.size(), seconds, [&] {
        std::memcpy(copy.data(), text.data(), text.size());
        asm volatile("" : : "r"(copy.data()) : "memory");
      });
      // This checks what the last round left behind. A mismatch doesn't stop the benchmark: the
      // remaining rows are still printed, then the exit status is 1.
      if (decoded_size != bytes.size() || std::memcmp(decoded.data(), bytes.data(), bytes.size())) {
        ok = false;
      }

      char label[64];
      std::snprintf(label, sizeof label, "%zu KiB%s", text.size() >> 10,
                    line_length ? ", lines of 76" : "");
      std::printf("%-26s %12.0f %12.0f %8.2f\n", label, decode_rate, copy_rate,
                  decode_rate / copy_rate);
    }
  }
  if (!ok) {
    std::fprintf(stderr, "decoded bytes differ from the source\n");
    return 1;
  }
  return 0;
}
