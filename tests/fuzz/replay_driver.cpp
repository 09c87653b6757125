// Runs a fuzz target without libFuzzer, for compilers that have none: every
// seed first, then inputs made from the seeds by deterministic mutations (the
// same seed number gives the same inputs), so that a short run under the
// sanitizers is repeatable in CI and a long one can be asked for.
//
//   TARGET [--runs=N] [--seconds=S] [--seed=K] [--max-len=N] [--dict=FILE] PATH...
//
// A folder among the paths is a seed corpus; a file is one input, replayed
// alone (a crash found earlier) and then nothing else runs. Without --runs
// and --seconds, 1000 inputs are made; with --seconds alone, as many as fit in
// that time; with both, the run ends at whichever comes first. FUZZ_RUNS and
// FUZZ_SECONDS in the environment, when either is set, take the place of both
// options, so that a test command's count can be raised from outside. An input that ends the
// process (a sanitizer report or a failed check) is written to crash-<seed>-<number> in the working
// folder first.

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kDefaultRuns = 1000;

struct Options {
  std::optional<uint64_t> runs;  // none: kDefaultRuns, or no limit when a time is given
  std::optional<double> seconds;
  uint64_t seed = 1;
  size_t max_len = 4096;
  std::vector<std::string> dictionaries;
  std::vector<std::string> paths;
};

// The input being run and where it goes when the process dies on it; kept in
// plain storage so that the handlers below only make system calls.
const uint8_t* g_current = nullptr;
size_t g_current_size = 0;
char g_crash_path[64] = "crash";

void save_current_input() {
  if (!g_current) return;
  const int fd = open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < g_current_size) {
    const ssize_t n = write(fd, g_current + done, g_current_size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  const char note[] = "\nreplay driver: the input is saved as ";
  (void)!write(STDERR_FILENO, note, sizeof note - 1);
  (void)!write(STDERR_FILENO, g_crash_path, strlen(g_crash_path));
  (void)!write(STDERR_FILENO, "\n", 1);
  g_current = nullptr;
}

void on_fatal_signal(int signal_number) {
  save_current_input();
  ::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

std::optional<uint64_t> number_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

[[noreturn]] void usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--runs=N] [--seconds=S] [--seed=K] [--max-len=N] [--dict=FILE] "
               "PATH...\n",
               program);
  std::exit(2);
}

Options read_options(int argc, char** argv) {
  Options options;
  if (const char* runs = std::getenv("FUZZ_RUNS")) options.runs = number_value(runs);
  if (const char* seconds = std::getenv("FUZZ_SECONDS")) options.seconds = std::atof(seconds);
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    auto value_of = [&](std::string_view name) -> std::optional<std::string_view> {
      if (!argument.starts_with(name)) return std::nullopt;
      return argument.substr(name.size());
    };
    // The environment wins over both, so that a longer run needs no change to
    // the test command; either of its values replaces both of these.
    const bool from_environment = std::getenv("FUZZ_RUNS") || std::getenv("FUZZ_SECONDS");
    if (auto v = value_of("--runs=")) {
      if (!from_environment) options.runs = number_value(*v);
    } else if (auto v = value_of("--seconds=")) {
      if (!from_environment) options.seconds = std::atof(std::string(*v).c_str());
    } else if (auto v = value_of("--seed=")) {
      options.seed = number_value(*v).value_or(options.seed);
    } else if (auto v = value_of("--max-len=")) {
      options.max_len = std::max<size_t>(1, number_value(*v).value_or(options.max_len));
    } else if (auto v = value_of("--dict=")) {
      options.dictionaries.emplace_back(*v);
    } else if (argument.starts_with("-")) {
      usage(argv[0]);
    } else {
      options.paths.emplace_back(argument);
    }
  }
  if (!options.runs) options.runs = options.seconds ? UINT64_MAX : kDefaultRuns;
  return options;
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The token lines of a dictionary in libFuzzer's format: name="text" or
// "text", with \\, \" and \xNN escapes; "#" starts a comment line.
std::vector<Bytes> read_dictionary(const std::string& path) {
  std::vector<Bytes> tokens;
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "replay driver: cannot read the dictionary %s\n", path.c_str());
    std::exit(2);
  }
  for (std::string line; std::getline(in, line);) {
    const size_t open = line.find('"');
    const size_t close = line.rfind('"');
    if (line.starts_with("#") || open == std::string::npos || close <= open) continue;
    Bytes token;
    for (size_t i = open + 1; i < close; ++i) {
      if (line[i] != '\\' || i + 1 >= close) {
        token.push_back(static_cast<uint8_t>(line[i]));
      } else if (line[i + 1] == 'x' && i + 3 < close) {
        token.push_back(static_cast<uint8_t>(std::stoi(line.substr(i + 2, 2), nullptr, 16)));
        i += 3;
      } else {
        token.push_back(static_cast<uint8_t>(line[++i]));
      }
    }
    if (!token.empty()) tokens.push_back(std::move(token));
  }
  return tokens;
}

// splitmix64: small, fast and the same on every system.
class Random {
 public:
  explicit Random(uint64_t seed) : m_state(seed) {}
  uint64_t next() {
    uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 to bound - 1; 0 for a bound of 0.
  size_t below(size_t bound) { return bound == 0 ? 0 : static_cast<size_t>(next() % bound); }

 private:
  uint64_t m_state;
};

// Byte values that often sit on a boundary of some rule.
constexpr uint8_t kInterestingBytes[] = {0x00, 0x01, 0x09, 0x0A, 0x0D, 0x20, 0x22, 0x2E, 0x2F,
                                         0x3D, 0x5C, 0x7F, 0x80, 0xBF, 0xC0, 0xE2, 0xF0, 0xFF};

void mutate_once(Bytes& input, const std::vector<Bytes>& corpus, const std::vector<Bytes>& tokens,
                 Random& random) {
  const size_t size = input.size();
  const size_t at = random.below(size + 1);
  switch (random.below(9)) {
    case 0:  // flip a bit
      if (size) input[random.below(size)] ^= static_cast<uint8_t>(1u << random.below(8));
      break;
    case 1:  // one byte: any value, or one of the interesting ones
      if (size) {
        input[random.below(size)] =
            random.below(2) ? static_cast<uint8_t>(random.next())
                            : kInterestingBytes[random.below(std::size(kInterestingBytes))];
      }
      break;
    case 2:  // insert random bytes
      for (size_t n = 1 + random.below(8); n > 0; --n) {
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at),
                     static_cast<uint8_t>(random.next()));
      }
      break;
    case 3: {  // delete a range
      const size_t length = random.below(std::min<size_t>(size - std::min(at, size), 16) + 1);
      input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                  input.begin() + static_cast<std::ptrdiff_t>(std::min(size, at + length)));
      break;
    }
    case 4: {  // repeat a range
      if (!size) break;
      const size_t from = random.below(size);
      const size_t length = 1 + random.below(std::min<size_t>(size - from, 64));
      const Bytes piece(input.begin() + static_cast<std::ptrdiff_t>(from),
                        input.begin() + static_cast<std::ptrdiff_t>(from + length));
      for (size_t n = 1 + random.below(4); n > 0; --n) {
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
      }
      break;
    }
    case 5:
    case 6: {  // a dictionary token, inserted or written over what is there
      if (tokens.empty()) break;
      const Bytes& token = tokens[random.below(tokens.size())];
      if (random.below(2) || at + token.size() > size) {
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), token.begin(), token.end());
      } else {
        std::copy(token.begin(), token.end(), input.begin() + static_cast<std::ptrdiff_t>(at));
      }
      break;
    }
    case 7: {  // splice: the head of this input, the tail of another
      if (corpus.empty()) break;
      const Bytes& other = corpus[random.below(corpus.size())];
      input.resize(at);
      const size_t from = random.below(other.size() + 1);
      input.insert(input.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
      break;
    }
    case 8: {  // swap two bytes
      if (size < 2) break;
      std::swap(input[random.below(size)], input[random.below(size)]);
      break;
    }
  }
}

Bytes make_input(const std::vector<Bytes>& corpus, const std::vector<Bytes>& tokens, size_t max_len,
                 Random& random) {
  Bytes input;
  if (corpus.empty() || random.below(16) == 0) {
    // Now and then plain random bytes, or random tokens, of random length.
    const size_t length = random.below(std::min<size_t>(max_len, 256) + 1);
    while (input.size() < length) {
      if (!tokens.empty() && random.below(2)) {
        const Bytes& token = tokens[random.below(tokens.size())];
        input.insert(input.end(), token.begin(), token.end());
      } else {
        input.push_back(static_cast<uint8_t>(random.next()));
      }
    }
  } else {
    input = corpus[random.below(corpus.size())];
    for (size_t n = 1 + random.below(6); n > 0; --n) mutate_once(input, corpus, tokens, random);
  }
  if (input.size() > max_len) input.resize(max_len);
  return input;
}

void run_one(const Bytes& input) {
  g_current = input.data();
  g_current_size = input.size();
  LLVMFuzzerTestOneInput(input.data(), input.size());
  g_current = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  const Options options = read_options(argc, argv);

  std::vector<Bytes> tokens;
  for (const std::string& path : options.dictionaries) {
    std::vector<Bytes> more = read_dictionary(path);
    tokens.insert(tokens.end(), more.begin(), more.end());
  }

  std::vector<Bytes> corpus;
  std::vector<std::filesystem::path> single_inputs;
  for (const std::string& path : options.paths) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());  // the same order on every run
      for (const auto& file : files) corpus.push_back(read_file(file));
    } else if (std::filesystem::is_regular_file(path, error)) {
      single_inputs.emplace_back(path);
    } else {
      std::fprintf(stderr, "replay driver: no such file or folder: %s\n", path.c_str());
      return 2;
    }
  }

  std::snprintf(g_crash_path, sizeof g_crash_path, "crash-%llu",
                static_cast<unsigned long long>(options.seed));
  __sanitizer_set_death_callback(save_current_input);
  for (int signal_number : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    ::signal(signal_number, on_fatal_signal);
  }

  if (!single_inputs.empty()) {
    for (const auto& file : single_inputs) run_one(read_file(file));
    std::printf("replayed %zu input(s)\n", single_inputs.size());
    return 0;
  }

  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (const Bytes& seed : corpus) run_one(seed);
  Random random(options.seed);
  uint64_t made = 0;
  for (; made < *options.runs; ++made) {
    if (options.seconds && (made % 16 == 0) && elapsed() >= *options.seconds) break;
    const Bytes input = make_input(corpus, tokens, options.max_len, random);
    std::snprintf(g_crash_path, sizeof g_crash_path, "crash-%llu-%llu",
                  static_cast<unsigned long long>(options.seed),
                  static_cast<unsigned long long>(made));
    run_one(input);
  }
  const double seconds = elapsed();
  const uint64_t total = corpus.size() + made;
  std::printf("%s: %llu inputs (%zu seeds, %llu made, seed %llu) in %.2f s, %.0f inputs/s\n",
              std::filesystem::path(argv[0]).filename().c_str(),
              static_cast<unsigned long long>(total), corpus.size(),
              static_cast<unsigned long long>(made), static_cast<unsigned long long>(options.seed),
              seconds, seconds > 0 ? static_cast<double>(total) / seconds : 0.0);
  return 0;
}
