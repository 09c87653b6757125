// Parses every input of urltestdata.json (against its base) over and over for
// about two seconds and prints the rate. A figure for the notes, not a test.
// Usage: url_parse_bench [DATA_DIR]

#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "webshell/url/url.h"

namespace {

struct Case {
  std::string input;
  std::optional<webshell::url::Url> base;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : URL_BENCH_DATA_DIR;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.load(dir + "/urltestdata.json").get(root)) {
    std::fprintf(stderr, "cannot read %s/urltestdata.json\n", dir.c_str());
    return 1;
  }
  std::vector<Case> cases;
  for (simdjson::dom::element entry : root.get_array()) {
    simdjson::dom::object object;
    // Entries that are not objects, such as the comment strings in the test data, are skipped.
    if (entry.get_object().get(object)) continue;
    Case c;
    c.input = std::string(object["input"].get_string().value_unsafe());
    std::string_view base;
    // A missing or null base is no error: the case is kept and parsed without one. A base that is
    // present but does not parse drops the whole entry.
    if (!object["base"].get_string().get(base)) {
      webshell::Result<webshell::url::Url> parsed = webshell::url::parse(base);
      if (!parsed.ok()) continue;
      c.base = std::move(parsed).value();
    }
    cases.push_back(std::move(c));
  }

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  size_t parsed = 0;
  size_t valid = 0;
  double seconds = 0;
  // The clock is read only after a full pass over the cases, so `parsed` is a multiple of
  // `cases.size()` and each input weighs the same in the rate.
  do {
    for (const Case& c : cases) {
      valid += webshell::url::parse(c.input, c.base ? &*c.base : nullptr).ok();
      ++parsed;
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } while (seconds < 2.0);
  // `valid` adds up over the passes, so it is scaled back to one: 3 passes over 800 cases with 500
  // valid give 1500 * 800 / 2400 = 500.
  std::printf("%zu URLs parsed in %.2f s (%zu of the %zu inputs valid): %.0f URLs per second\n",
              parsed, seconds, valid * cases.size() / parsed, cases.size(),
              static_cast<double>(parsed) / seconds);
  return 0;
}
