// Runs the URL pattern conformance data that falls inside the supported
// pattern subset, and checks that the rest is refused rather than misread.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "webshell/url/url_pattern.h"
#include "wpt_data.h"

namespace {

using webshell::url::UrlPattern;

// These names serve twice: as arguments of component_text and as keys of the expected object in
// the data.
const char* const kComponents[] = {"protocol", "username", "password", "hostname",
                                   "port",     "pathname", "search",   "hash"};

std::string component_text(const UrlPattern& pattern, std::string_view name) {
  if (name == "protocol") return pattern.protocol();
  if (name == "username") return pattern.username();
  if (name == "password") return pattern.password();
  if (name == "hostname") return pattern.hostname();
  if (name == "port") return pattern.port();
  if (name == "pathname") return pattern.pathname();
  if (name == "search") return pattern.search();
  // The last name needs no test of its own, which means a name outside kComponents would also give
  // the hash.
  return pattern.hash();
}

// Tells a deliberate refusal from a real failure by how the message begins, so changing the
// wording of these two errors in the pattern code makes the test fail.
bool is_subset_refusal(const std::string& error) {
  return error.starts_with("unsupported URL pattern syntax") ||
         error.starts_with("a URL pattern must begin with a scheme");
}

// For this data file the input of an entry holds the pattern string, not the text that is matched.
bool listed(const std::vector<url_test::ExpectedFailure>& list, const std::string& pattern) {
  return std::any_of(list.begin(), list.end(), [&](const url_test::ExpectedFailure& entry) {
    return entry.file == "urlpatterntestdata.json" && entry.input == pattern;
  });
}

// Sorts the entries step by step: those without a lone pattern string are skipped, invalid
// patterns must be refused, refusals of valid ones must be listed or lie beyond the subset, and
// the patterns that compile are checked component by component and matched against one input.
TEST(UrlPatternConformance, ConstructorStringCases) {
  simdjson::dom::parser parser;
  const simdjson::dom::element root =
      url_test::load_json(parser, url_test::data_dir() + "/urlpatterntestdata.json");
  const auto known = url_test::load_expected_failures(URL_EXPECTED_FAILURES_FILE);
  size_t run = 0, refused_as_errors = 0, refused_beyond_subset = 0, known_failed = 0;
  size_t skipped_pattern = 0, skipped_input = 0;

  for (simdjson::dom::object entry : root.get_array()) {
    simdjson::dom::array pattern_args;
    std::string_view pattern_text;
    // The order of the conditions matters: the size is known to be 1 before element 0 is read, and
    // a true value from get means an error.
    if (entry["pattern"].get_array().get(pattern_args) || pattern_args.size() != 1 ||
        pattern_args.at(0).get_string().get(pattern_text)) {
      ++skipped_pattern;  // a dictionary pattern, a base URL or options
      continue;
    }
    const std::string pattern_string(pattern_text);
    std::string_view expected_obj_text;
    // The expected object is the string "error" for an invalid pattern. If it is an object or
    // absent, get fails and this is false.
    const bool expects_error =
        !entry["expected_obj"].get_string().get(expected_obj_text) && expected_obj_text == "error";

    webshell::Result<webshell::url::UrlPatternInit> init =
        webshell::url::parse_constructor_string(pattern_string);
    // Carries a parse error over into the result of compiling, so a refusal at either stage is
    // handled by the same checks below.
    webshell::Result<UrlPattern> compiled = init.ok()
                                                ? UrlPattern::compile(init.value())
                                                : webshell::Result<UrlPattern>(init.take_error());

    if (expects_error) {
      EXPECT_FALSE(compiled.ok()) << "accepted the invalid pattern "
                                  << url_test::printable(pattern_string);
      ++refused_as_errors;
      continue;
    }
    if (!compiled.ok()) {
      // The list is asked first, so a listed pattern may be refused for a reason other than the
      // subset.
      if (listed(known, pattern_string)) {
        ++known_failed;
        continue;
      }
      EXPECT_TRUE(is_subset_refusal(compiled.error()))
          << "pattern " << url_test::printable(pattern_string) << " refused for "
          << compiled.error();
      ++refused_beyond_subset;
      continue;
    }

    // Matching is run on a single input string only.
    simdjson::dom::array inputs;
    std::string_view input;
    if (entry["inputs"].get_array().get(inputs) || inputs.size() != 1 ||
        inputs.at(0).get_string().get(input)) {
      ++skipped_input;
      continue;
    }
    ++run;
    simdjson::dom::object expected_obj;
    const bool has_expected_obj = !entry["expected_obj"].get_object().get(expected_obj);
    std::vector<std::string> exactly_empty;
    simdjson::dom::array empties;
    // Without this key the list stays empty, and the components fall back to the given value or
    // the wildcard.
    if (!entry["exactly_empty_components"].get_array().get(empties)) {
      for (simdjson::dom::element name : empties)
        exactly_empty.emplace_back(name.get_string().value_unsafe());
    }
    for (const char* name : kComponents) {
      // The value given in the data wins, then an empty text if the component is listed as empty,
      // and otherwise the wildcard. With just pathname "/foo" given and port listed as empty,
      // pathname expects "/foo", port an empty text and hash "*".
      std::string expected = "*";
      std::string_view given;
      if (has_expected_obj && !expected_obj[name].get_string().get(given)) {
        expected = std::string(given);
      } else if (std::find(exactly_empty.begin(), exactly_empty.end(), name) !=
                 exactly_empty.end()) {
        expected.clear();
      }
      EXPECT_EQ(component_text(compiled.value(), name), expected)
          << "component " << name << " of pattern " << url_test::printable(pattern_string);
    }
    simdjson::dom::element expected_match = entry["expected_match"].value_unsafe();
    // The data describes a match as an object; another value, such as null, means that the input
    // must not match.
    const bool should_match = expected_match.is_object();
    EXPECT_EQ(compiled->test(input), should_match)
        << "pattern " << url_test::printable(pattern_string) << " on input "
        << url_test::printable(std::string(input));
  }
  std::printf(
      "urlpatterntestdata.json: %zu run, %zu invalid patterns refused, %zu beyond the subset "
      "refused, %zu expected failures; skipped: %zu not a lone constructor string, %zu matched on "
      "other than one input string\n",
      run, refused_as_errors, refused_beyond_subset, known_failed, skipped_pattern, skipped_input);
  // A listed pattern that now compiles goes on to matching and is not counted as a known failure,
  // so the two numbers differ and its entry has to be removed.
  EXPECT_EQ(known_failed,
            static_cast<size_t>(std::count_if(known.begin(), known.end(),
                                              [](const url_test::ExpectedFailure& entry) {
                                                return entry.file == "urlpatterntestdata.json";
                                              })))
      << "a listed expected failure is not in the data";
  // Guards against data in which the loop skipped or refused everything, so that no pattern was
  // matched.
  EXPECT_GT(run, 0u);
}

}  // namespace
