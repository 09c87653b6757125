#include "src/arguments.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

using simdjson::dom::element;
using simdjson::dom::element_type;
using webshell::Payload;
using webshell::Result;

namespace {

webshell::Error argument_error(std::string_view command, std::string_view key,
                               std::string_view detail) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += detail;
  return webshell::make_error(std::move(text));
}

// A double in its shortest round-trip digits: plain decimals with at least one
// fractional digit ("5.0", "1000.0", "0.001") for ordinary magnitudes, and an
// exponent ("1e39", "1.5e-7") for very large or very small ones, so that a
// number written with a fraction never reads as an integer.
std::string format_floating_point(double value) {
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return "?";  // cannot happen: 64 bytes hold any double
  std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));

  std::string text;
  if (scientific.front() == '-') {
    text += '-';
    scientific.remove_prefix(1);
  }
  const std::size_t e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exponent_text = scientific.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  if (exponent >= 16 || exponent < -5) {
    text += digits.front();
    if (digits.size() > 1) {
      text += '.';
      text.append(digits, 1);
    }
    text += 'e';
    text += std::to_string(exponent);
  } else if (exponent >= 0) {
    const auto integral = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integral) {
      text += digits;
      text.append(integral - digits.size(), '0');
      text += ".0";
    } else {
      text.append(digits, 0, integral);
      text += '.';
      text.append(digits, integral);
    }
  } else {
    text += "0.";
    text.append(static_cast<std::size_t>(-exponent - 1), '0');
    text += digits;
  }
  return text;
}

// How a mismatch names the JSON value it found.
std::string describe_found(element value) {
  switch (value.type()) {
    case element_type::NULL_VALUE:
      return "null";
    case element_type::BOOL:
      return value.get_bool().value_unsafe() ? "boolean `true`" : "boolean `false`";
    case element_type::INT64:
      return "integer `" + std::to_string(value.get_int64().value_unsafe()) + "`";
    case element_type::UINT64:
      return "integer `" + std::to_string(value.get_uint64().value_unsafe()) + "`";
    case element_type::DOUBLE:
      return "floating point `" + format_floating_point(value.get_double().value_unsafe()) + "`";
    case element_type::STRING:
      // Quoted and escaped as JSON, so that whatever the page sent stays data.
      return "string " + nlohmann::json(std::string(value.get_string().value_unsafe()))
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case element_type::OBJECT:
      return "map";
    case element_type::ARRAY:
      return "sequence";
  }
  return "unknown value";
}

std::string invalid_type(element found, std::string_view expected) {
  return "invalid type: " + describe_found(found) + ", expected " + std::string(expected);
}

// The member named exactly `key`, or nothing: arrays and scalars have no members.
std::optional<element> find_member(element root, std::string_view key) {
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  element member;
  if (object.at_key(key).get(member) != simdjson::SUCCESS) return std::nullopt;
  return member;
}

// Steps shared by every reader: a bytes payload cannot be read at all, and an
// absent key is reported as nothing (the caller decides whether it may be).
Result<std::optional<element>> find_argument(const Payload& payload, std::string_view command,
                                             std::string_view key) {
  if (payload.is_bytes()) {
    return argument_error(command, key,
                          "command " + std::string(command) + " expected a value for key " +
                              std::string(key) + " but the IPC call used a bytes payload");
  }
  return find_member(payload.json(), key);
}

// Present and not null.
std::optional<element> given(const std::optional<element>& member) {
  if (!member || member->is_null()) return std::nullopt;
  return member;
}

// Round to nearest as IEEE does, spelled out for magnitudes beyond the float
// range, where a plain conversion is undefined: up to half a unit past the
// largest float the result is that float, from there on infinity.
float nearest_f32(double value) {
  const double limit = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
  if (std::fabs(value) > FLT_MAX) {
    const float magnitude = std::fabs(value) >= limit ? INFINITY : FLT_MAX;
    return std::signbit(value) ? -magnitude : magnitude;
  }
  return static_cast<float>(value);
}

}  // namespace

Result<std::string_view> read_required_text(const Payload& payload, std::string_view command,
                                            std::string_view key) {
  const auto member = TRY(find_argument(payload, command, key));
  if (!member) {
    return argument_error(
        command, key,
        "command " + std::string(command) + " missing required key " + std::string(key));
  }
  std::string_view text;
  if (member->get_string().get(text) != simdjson::SUCCESS) {
    return argument_error(command, key, invalid_type(*member, "a string"));
  }
  return text;
}

Result<std::optional<std::string_view>> read_optional_text(const Payload& payload,
                                                           std::string_view command,
                                                           std::string_view key) {
  const auto member = given(TRY(find_argument(payload, command, key)));
  if (!member) return std::optional<std::string_view>();
  std::string_view text;
  if (member->get_string().get(text) != simdjson::SUCCESS) {
    return argument_error(command, key, invalid_type(*member, "a string"));
  }
  return std::optional<std::string_view>(text);
}

Result<float> read_optional_f32(const Payload& payload, std::string_view command,
                                std::string_view key, float fallback) {
  const auto member = given(TRY(find_argument(payload, command, key)));
  if (!member) return fallback;
  switch (member->type()) {
    // Integers go to float directly; a detour through double could round twice.
    case element_type::INT64:
      return static_cast<float>(member->get_int64().value_unsafe());
    case element_type::UINT64:
      return static_cast<float>(member->get_uint64().value_unsafe());
    case element_type::DOUBLE:
      return nearest_f32(member->get_double().value_unsafe());
    default:
      return argument_error(command, key, invalid_type(*member, "f32"));
  }
}

Result<std::uint64_t> read_optional_u64(const Payload& payload, std::string_view command,
                                        std::string_view key, std::uint64_t fallback) {
  const auto member = given(TRY(find_argument(payload, command, key)));
  if (!member) return fallback;
  switch (member->type()) {
    case element_type::UINT64:
      return member->get_uint64().value_unsafe();
    case element_type::INT64: {
      const std::int64_t value = member->get_int64().value_unsafe();
      if (value < 0) {
        return argument_error(command, key,
                              "invalid value: " + describe_found(*member) + ", expected u64");
      }
      return static_cast<std::uint64_t>(value);
    }
    default:
      return argument_error(command, key, invalid_type(*member, "u64"));
  }
}
