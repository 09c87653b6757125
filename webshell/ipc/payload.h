#pragma once

// What a page sent with a command call: a JSON value, or raw bytes when the
// page passed a buffer instead of an object.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <simdjson.h>

#include "webshell/core/result.h"

namespace webshell {

class Payload {
 public:
  // Parses the text once; the document lives as long as the payload.
  static Result<Payload> from_json(std::string text);
  static Payload from_bytes(std::vector<std::uint8_t> bytes);

  bool is_bytes() const { return m_is_bytes; }
  std::span<const std::uint8_t> bytes() const { return m_bytes; }
  // The root of the JSON document. Only meaningful when !is_bytes().
  simdjson::dom::element json() const { return m_root; }

 private:
  Payload() = default;

  bool m_is_bytes = false;
  std::vector<std::uint8_t> m_bytes;
  std::unique_ptr<simdjson::dom::parser> m_parser;
  simdjson::dom::element m_root;
};

}  // namespace webshell
