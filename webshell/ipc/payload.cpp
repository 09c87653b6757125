#include "webshell/ipc/payload.h"

namespace webshell {

Result<Payload> Payload::from_json(std::string text) {
  Payload payload;
  payload.m_parser = std::make_unique<simdjson::dom::parser>();
  // simdjson reads past the end of its input; room for that avoids a copy.
  text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  auto parsed = payload.m_parser->parse(text);
  if (parsed.error()) {
    return make_error(std::string("invalid JSON payload: ") +
                      simdjson::error_message(parsed.error()));
  }
  payload.m_root = parsed.value_unsafe();
  return payload;
}

Payload Payload::from_bytes(std::vector<std::uint8_t> bytes) {
  Payload payload;
  payload.m_is_bytes = true;
  payload.m_bytes = std::move(bytes);
  return payload;
}

}  // namespace webshell
