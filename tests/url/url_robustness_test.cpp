// The parser and the pattern compiler on arbitrary bytes: random strings and
// mutations of the conformance inputs. Built a second time under
// AddressSanitizer and UndefinedBehaviorSanitizer, where an out-of-bounds read
// or an overflow fails the run; CTest's timeout catches a loop.

#include <gtest/gtest.h>

#include <random>

#include "webshell/url/host.h"
#include "webshell/url/url.h"
#include "webshell/url/url_pattern.h"
#include "wpt_data.h"

namespace {

using webshell::url::Url;
using webshell::url::UrlPattern;

std::vector<std::string> seed_inputs() {
  std::vector<std::string> seeds;
  for (const url_test::UrlCase& c :
       url_test::load_url_cases(url_test::data_dir() + "/urltestdata.json")) {
    seeds.push_back(c.input);
    if (c.base) seeds.push_back(*c.base);
  }
  for (const url_test::HostCase& c :
       url_test::load_host_cases(url_test::data_dir() + "/toascii.json")) {
    seeds.push_back("https://" + c.input + "/");
  }
  for (const char* pattern : {"https://app.velto.io", "https://*.velto.io",
                              "https://*.b\xC3\xBC"
                              "cher.de:8*/a/*?q=*#*",
                              "sc://h*/p*", "*://*"}) {
    seeds.emplace_back(pattern);
  }
  return seeds;
}

// Bytes that steer the parser into its interesting states, and now and then
// any byte at all.
char random_byte(std::mt19937& rng) {
  static constexpr std::string_view kAlphabet =
      ":/\\?#@[]%.*+(){}09afxX:-_ \t\n\x01\x7F\xC3\xBC\xE2\x80\x8D\xFF";
  std::uniform_int_distribution<int> pick(0, 9);
  if (pick(rng) < 7) {
    std::uniform_int_distribution<size_t> index(0, kAlphabet.size() - 1);
    return kAlphabet[index(rng)];
  }
  std::uniform_int_distribution<int> any(0, 255);
  return static_cast<char>(any(rng));
}

std::string mutate(std::string text, const std::vector<std::string>& seeds, std::mt19937& rng) {
  std::uniform_int_distribution<int> kind(0, 4);
  std::uniform_int_distribution<int> rounds(1, 4);
  for (int round = rounds(rng); round > 0; --round) {
    std::uniform_int_distribution<size_t> at(0, text.size());
    const size_t position = at(rng);
    switch (kind(rng)) {
      case 0:
        text.insert(position, 1, random_byte(rng));
        break;
      case 1:
        if (position < text.size()) text.erase(position, 1);
        break;
      case 2:
        if (position < text.size()) text[position] = random_byte(rng);
        break;
      case 3: {
        std::uniform_int_distribution<size_t> length(0, text.size() - position);
        text.insert(position, text.substr(position, length(rng)));
        break;
      }
      default: {
        std::uniform_int_distribution<size_t> other(0, seeds.size() - 1);
        const std::string& splice = seeds[other(rng)];
        std::uniform_int_distribution<size_t> from(0, splice.size());
        text = text.substr(0, position) + splice.substr(from(rng));
        break;
      }
    }
  }
  return text;
}

// Parses `input` alone and against a few bases. Whatever parses must
// serialise to an address that parses back to itself.
void exercise(const std::string& input, const std::vector<Url>& bases,
              const std::vector<UrlPattern>& patterns) {
  std::vector<const Url*> base_pointers = {nullptr};
  for (const Url& base : bases) base_pointers.push_back(&base);
  for (const Url* base : base_pointers) {
    webshell::Result<Url> url = webshell::url::parse(input, base);
    if (!url.ok()) {
      EXPECT_FALSE(url.error().empty()) << url_test::printable(input);
      continue;
    }
    const std::string href = url->href();
    webshell::Result<Url> again = webshell::url::parse(href);
    ASSERT_TRUE(again.ok()) << "href of " << url_test::printable(input) << " is "
                            << url_test::printable(href)
                            << ", which does not parse: " << again.error();
    EXPECT_EQ(again->href(), href) << "input " << url_test::printable(input);
    // A special URL's host is plain ASCII without forbidden code points
    // (apart from the brackets and colons of an IPv6 address).
    if (url->is_special() && url->host && !url->host->starts_with('[')) {
      for (char c : *url->host) {
        const auto byte = static_cast<unsigned char>(c);
        ASSERT_TRUE(byte < 0x80 && !webshell::url::is_forbidden_domain_code_point(byte))
            << "host " << url_test::printable(*url->host) << " of " << url_test::printable(input);
      }
    }
    (void)url->origin();
    for (const UrlPattern& pattern : patterns) (void)pattern.test(url.value());
  }
  webshell::Result<UrlPattern> pattern = UrlPattern::compile(input);
  if (pattern.ok()) {
    (void)pattern->test(input);
    for (const Url& base : bases) (void)pattern->test(base);
  }
}

TEST(UrlRobustness, RandomAndMutatedInputs) {
  const std::vector<std::string> seeds = seed_inputs();
  std::vector<Url> bases;
  for (const char* base :
       {"https://a.example/b/c?d#e", "file:///C:/x/y", "sc://h/p/q", "mailto:x"}) {
    bases.push_back(webshell::url::parse(base).value());
  }
  std::vector<UrlPattern> patterns;
  for (const char* text : {"https://*.velto.io", "https://app.velto.io", "*://*/a*b/*x?*#*"}) {
    patterns.push_back(UrlPattern::compile(text).value());
  }

  std::mt19937 rng(20261230);  // fixed, so that a failure can be replayed
  for (const std::string& seed : seeds) exercise(seed, bases, patterns);
  for (int i = 0; i < 3000; ++i) {
    std::uniform_int_distribution<size_t> length(0, 48);
    std::string text;
    for (size_t n = length(rng); n > 0; --n) text += random_byte(rng);
    exercise(text, bases, patterns);
    exercise("https://" + text, bases, patterns);
  }
  std::uniform_int_distribution<size_t> pick(0, seeds.size() - 1);
  for (int i = 0; i < 6000; ++i) exercise(mutate(seeds[pick(rng)], seeds, rng), bases, patterns);
}

}  // namespace
