// Runs the URL conformance data through the parser.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "webshell/url/url.h"
#include "wpt_data.h"

namespace {

using webshell::url::Url;

// An unknown name gives a text that names it, so a new key in the data shows up as a readable
// difference in the report instead of being passed over.
std::string getter(const Url& url, const std::string& name) {
  if (name == "href") return url.href();
  if (name == "origin") return url.origin();
  if (name == "protocol") return url.protocol();
  if (name == "username") return url.username;
  if (name == "password") return url.password;
  if (name == "host") return url.host_serialized();
  if (name == "hostname") return url.hostname();
  if (name == "port") return url.port_string();
  if (name == "pathname") return url.pathname();
  if (name == "search") return url.search();
  if (name == "hash") return url.hash();
  return "<unknown getter " + name + ">";
}

std::vector<url_test::ExpectedFailure> expected_failures() {
  return url_test::load_expected_failures(std::string(URL_EXPECTED_FAILURES_FILE));
}

// Counts the entries of one data file, since a single list serves several. The tests compare this
// with the number of listed cases that did fail.
size_t listed_for(const std::vector<url_test::ExpectedFailure>& list, const std::string& file) {
  return static_cast<size_t>(
      std::count_if(list.begin(), list.end(),
                    [&](const url_test::ExpectedFailure& entry) { return entry.file == file; }));
}

// An entry is matched by file and input; the base is not part of the key. One entry therefore
// applies to every case with that input, whatever its base.
bool is_expected_failure(const std::vector<url_test::ExpectedFailure>& list,
                         const std::string& file, const std::string& input) {
  return std::any_of(list.begin(), list.end(), [&](const url_test::ExpectedFailure& entry) {
    return entry.file == file && entry.input == input;
  });
}

// The differences from the expectation, empty when the case passes.
std::string check_url_case(const url_test::UrlCase& c) {
  // Held outside the block because the parse below is given a pointer to it; without a base that
  // pointer is null.
  std::optional<Url> base;
  if (c.base) {
    webshell::Result<Url> parsed_base = webshell::url::parse(*c.base);
    // UrlTestData skips such cases before calling, so there this return is just a guard for the
    // value taken below.
    if (!parsed_base.ok()) return "base does not parse";
    base = std::move(parsed_base).value();
  }
  webshell::Result<Url> parsed = webshell::url::parse(c.input, base ? &*base : nullptr);
  // When failure is expected, a successful parse is the one difference, and the href shows what
  // the input was taken for.
  if (c.failure) return parsed.ok() ? "expected failure, got " + parsed->href() : "";
  if (!parsed.ok()) return "unexpected failure " + parsed.error();
  std::string differences;
  // Goes on after a mismatch, so a single report lists the wrong components together.
  for (const auto& [name, expected] : c.expected) {
    const std::string actual = getter(*parsed, name);
    if (actual != expected)
      differences += name + ": expected \"" + expected + "\", got \"" + actual + "\"; ";
  }
  return differences;
}

TEST(UrlConformance, UrlTestData) {
  const auto cases = url_test::load_url_cases(url_test::data_dir() + "/urltestdata.json");
  const auto known = expected_failures();
  // Cases with an unusable base are left out of run. The rest add up: run is passed plus
  // known_failed plus the failures reported in the loop.
  size_t run = 0, passed = 0, known_failed = 0, base_invalid = 0;
  for (const url_test::UrlCase& c : cases) {
    if (c.base && !webshell::url::parse(*c.base).ok()) {
      ++base_invalid;
      continue;
    }
    ++run;
    const std::string differences = check_url_case(c);
    const bool expected_to_fail = is_expected_failure(known, "urltestdata.json", c.input);
    // A listed case that passes is an error too, which forces the list to shrink as the parser
    // improves.
    if (differences.empty()) {
      ++passed;
      EXPECT_FALSE(expected_to_fail)
          << "listed as an expected failure but passes: " << url_test::printable(c.input);
    } else if (expected_to_fail) {
      ++known_failed;
    } else {
      ADD_FAILURE() << "input \"" << url_test::printable(c.input) << "\" base \""
                    << url_test::printable(c.base.value_or("(none)")) << "\": " << differences;
    }
  }
  std::printf(
      "urltestdata.json: %zu of %zu cases pass, %zu expected failures, %zu skipped (invalid "
      "base)\n",
      passed, run, known_failed, base_invalid);
  // Finds entries that no failing case used up: with two entries and one listed failure, 1 is not
  // 2. Two failing cases with the same input need two entries for the same reason.
  EXPECT_EQ(known_failed, listed_for(known, "urltestdata.json"))
      << "a listed expected failure is not in the data";
  // An empty data file would otherwise pass without testing anything.
  EXPECT_GT(run, 0u);
}

TEST(UrlConformance, ToAsciiData) {
  const auto cases = url_test::load_host_cases(url_test::data_dir() + "/toascii.json");
  const auto known = expected_failures();
  size_t passed = 0, known_failed = 0;
  for (const url_test::HostCase& c : cases) {
    // Each host is tried in a special URL, where the host parser runs the
    // domain through IDNA.
    webshell::Result<Url> parsed = webshell::url::parse("https://" + c.input + "/x");
    // Stays empty when the URL does not parse. The expected output is also empty when the host
    // should be refused, so the single comparison below covers both: two empty values are equal,
    // while a host name against an empty value is not.
    std::optional<std::string> actual;
    if (parsed.ok()) actual = parsed->hostname();
    const bool ok = actual == c.output;
    const bool expected_to_fail = is_expected_failure(known, "toascii.json", c.input);
    if (ok) {
      ++passed;
      EXPECT_FALSE(expected_to_fail)
          << "listed as an expected failure but passes: " << url_test::printable(c.input);
    } else if (expected_to_fail) {
      ++known_failed;
    } else {
      ADD_FAILURE() << "host \"" << url_test::printable(c.input) << "\": expected "
                    << c.output.value_or("failure") << ", got "
                    << (actual ? *actual : "failure " + parsed.error());
    }
  }
  std::printf("toascii.json: %zu of %zu cases pass, %zu expected failures\n", passed, cases.size(),
              known_failed);
  EXPECT_EQ(known_failed, listed_for(known, "toascii.json"))
      << "a listed expected failure is not in the data";
  EXPECT_GT(cases.size(), 0u);
}

// Only the UTF-8 column applies: the shell parses no document-encoded URLs.
TEST(UrlConformance, PercentEncodingData) {
  // The parser owns the memory of the parsed document, so it must outlive root and the string
  // views taken from it.
  simdjson::dom::parser parser;
  const simdjson::dom::element root =
      url_test::load_json(parser, url_test::data_dir() + "/percent-encoding.json");
  size_t run = 0;
  for (simdjson::dom::element entry : root.get_array()) {
    simdjson::dom::object object;
    // A simdjson get returns an error code that is true on failure, so this skips an entry that is
    // not an object.
    if (entry.get_object().get(object)) continue;
    std::string_view input, expected;
    // Also skips an entry that has no input or no UTF-8 output; run counts what remains.
    if (object["input"].get_string().get(input) ||
        object["output"]["utf-8"].get_string().get(expected))
      continue;
    ++run;
    // The input is placed after the question mark, so it goes through the query's
    // percent-encoding. The result is compared without that mark.
    webshell::Result<Url> parsed =
        webshell::url::parse("https://doesnotmatter.invalid/?" + std::string(input));
    ASSERT_TRUE(parsed.ok()) << url_test::printable(std::string(input));
    EXPECT_EQ(parsed->query, std::string(expected)) << url_test::printable(std::string(input));
  }
  std::printf("percent-encoding.json: %zu UTF-8 cases run\n", run);
  EXPECT_GT(run, 0u);
}

}  // namespace
