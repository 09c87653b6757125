#pragma once

// Loading of the conformance data in data/ (urltestdata.json and friends).

#include <simdjson.h>

#include <optional>
#include <string>
#include <vector>

namespace url_test {

// The folder of the conformance data, from the environment variable
// URL_TEST_DATA_DIR that CTest sets.
std::string data_dir();

// Reads a JSON file. Lone UTF-16 surrogate escapes become U+FFFD first, as a
// browser's string conversion does before its URL parser sees the text.
simdjson::dom::element load_json(simdjson::dom::parser& parser, const std::string& path);

struct UrlCase {
  std::string input;
  std::optional<std::string> base;
  bool failure = false;
  // The expected getters, by name ("href", "origin", ...), present ones only.
  std::vector<std::pair<std::string, std::string>> expected;
};

std::vector<UrlCase> load_url_cases(const std::string& path);

struct HostCase {
  std::string input;
  std::optional<std::string> output;
};

std::vector<HostCase> load_host_cases(const std::string& path);

struct ExpectedFailure {
  std::string file;
  std::string input;
  std::string reason;
};

std::vector<ExpectedFailure> load_expected_failures(const std::string& path);

// The input shown in a failure message: non-printable bytes escaped.
std::string printable(const std::string& text);

}  // namespace url_test
