#include "wpt_data.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace url_test {

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of a "\uXXXX" escape at `at`, or -1.
int escape_at(const std::string& text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int value = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

std::string replace_lone_surrogates(const std::string& text) {
  std::string output;
  output.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      output += "\\\\";
      ++i;
      continue;
    }
    const int unit = escape_at(text, i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int next = escape_at(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        output.append(text, i, 12);
        i += 11;
      } else {
        output += "\\uFFFD";
        i += 5;
      }
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      output += "\\uFFFD";
      i += 5;
      continue;
    }
    output += text[i];
  }
  return output;
}

std::string string_member(simdjson::dom::object object, const char* key) {
  std::string_view value;
  if (object[key].get_string().get(value)) return {};
  return std::string(value);
}

}  // namespace

std::string data_dir() {
  const char* dir = std::getenv("URL_TEST_DATA_DIR");
  if (!dir || !*dir) throw std::runtime_error("URL_TEST_DATA_DIR is not set");
  return dir;
}

simdjson::dom::element load_json(simdjson::dom::parser& parser, const std::string& path) {
  const std::string text = replace_lone_surrogates(read_file(path));
  simdjson::dom::element root;
  const simdjson::error_code error = parser.parse(text).get(root);
  if (error) throw std::runtime_error(path + ": " + simdjson::error_message(error));
  return root;
}

std::vector<UrlCase> load_url_cases(const std::string& path) {
  simdjson::dom::parser parser;
  std::vector<UrlCase> cases;
  for (simdjson::dom::element entry : load_json(parser, path).get_array()) {
    simdjson::dom::object object;
    if (entry.get_object().get(object)) continue;  // a comment line
    UrlCase c;
    c.input = string_member(object, "input");
    simdjson::dom::element base;
    if (!object["base"].get(base) && !base.is_null())
      c.base = std::string(base.get_string().value_unsafe());
    bool failure = false;
    if (!object["failure"].get_bool().get(failure)) c.failure = failure;
    for (const char* key : {"href", "origin", "protocol", "username", "password", "host",
                            "hostname", "port", "pathname", "search", "hash"}) {
      std::string_view value;
      if (!object[key].get_string().get(value)) c.expected.emplace_back(key, std::string(value));
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

std::vector<HostCase> load_host_cases(const std::string& path) {
  simdjson::dom::parser parser;
  std::vector<HostCase> cases;
  for (simdjson::dom::element entry : load_json(parser, path).get_array()) {
    simdjson::dom::object object;
    if (entry.get_object().get(object)) continue;
    HostCase c;
    c.input = string_member(object, "input");
    std::string_view output;
    if (!object["output"].get_string().get(output)) c.output = std::string(output);
    cases.push_back(std::move(c));
  }
  return cases;
}

std::vector<ExpectedFailure> load_expected_failures(const std::string& path) {
  simdjson::dom::parser parser;
  std::vector<ExpectedFailure> failures;
  for (simdjson::dom::element entry : load_json(parser, path).get_array()) {
    simdjson::dom::object object = entry.get_object().value_unsafe();
    failures.push_back({string_member(object, "file"), string_member(object, "input"),
                        string_member(object, "reason")});
  }
  return failures;
}

std::string printable(const std::string& text) {
  std::string output;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      output += escaped;
    } else {
      output += static_cast<char>(c);
    }
  }
  return output;
}

}  // namespace url_test
