// The argument readers over payloads of every shape, with the exact texts a
// page receives.

#include "src/arguments.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

using webshell::Payload;

namespace {

Payload json_payload(const std::string& text) {
  auto payload = Payload::from_json(text);
  if (!payload) ADD_FAILURE() << "payload did not parse: " << text << ": " << payload.error();
  return std::move(payload).value();
}

std::string argument_error(const std::string& command, const std::string& key,
                           const std::string& detail) {
  return "invalid args `" + key + "` for command `" + command + "`: " + detail;
}

// A row either reads a value or fails with a detail.
template <typename T>
struct Row {
  std::string payload;
  std::optional<T> value;  // expected value when detail is empty
  std::string detail;
};

// --- required text ---------------------------------------------------------------

TEST(RequiredText, ReadsOrExplains) {
  const Row<std::string> rows[] = {
      {R"({"text":"hello"})", "hello", ""},
      {R"({"text":""})", "", ""},
      {R"({"text":"  padded\n "})", "  padded\n ", ""},  // taken whole, not trimmed
      {R"({"text":"a\u0000b"})", std::string("a\0b", 3), ""},
      {R"({"text":"\u06a9\ud83d\ude00"})", "\u06a9\U0001F600", ""},
      {R"({"t\u0065xt":"escaped key"})", "escaped key", ""},  // the member's name, unescaped
      {R"({"text":"first","volume":9})", "first", ""},        // other members are ignored
      {R"({})", std::nullopt, "command tts_speak missing required key text"},
      {R"({"Text":"x"})", std::nullopt, "command tts_speak missing required key text"},
      {R"({"text ":"x"})", std::nullopt, "command tts_speak missing required key text"},
      {R"({"inner":{"text":"x"}})", std::nullopt, "command tts_speak missing required key text"},
      // Arrays and scalars have no members.
      {R"([])", std::nullopt, "command tts_speak missing required key text"},
      {R"(["text"])", std::nullopt, "command tts_speak missing required key text"},
      {R"([{"text":"x"}])", std::nullopt, "command tts_speak missing required key text"},
      {R"("text")", std::nullopt, "command tts_speak missing required key text"},
      {R"(5)", std::nullopt, "command tts_speak missing required key text"},
      {R"(true)", std::nullopt, "command tts_speak missing required key text"},
      {R"(null)", std::nullopt, "command tts_speak missing required key text"},
      // A required key that holds null is present, and null is no text.
      {R"({"text":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"text":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"text":-1})", std::nullopt, "invalid type: integer `-1`, expected a string"},
      {R"({"text":1.5})", std::nullopt, "invalid type: floating point `1.5`, expected a string"},
      {R"({"text":true})", std::nullopt, "invalid type: boolean `true`, expected a string"},
      {R"({"text":false})", std::nullopt, "invalid type: boolean `false`, expected a string"},
      {R"({"text":{}})", std::nullopt, "invalid type: map, expected a string"},
      {R"({"text":["a"]})", std::nullopt, "invalid type: sequence, expected a string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    const Payload payload = json_payload(row.payload);
    const auto text = read_required_text(payload, "tts_speak", "text");
    if (row.detail.empty()) {
      ASSERT_TRUE(text.ok()) << text.error();
      EXPECT_EQ(std::string(*text), *row.value);
    } else {
      ASSERT_FALSE(text.ok()) << "read " << std::string(*text);
      EXPECT_EQ(text.error(), argument_error("tts_speak", "text", row.detail));
    }
  }
}

TEST(RequiredText, MissingKeyTextIsExact) {
  const Payload payload = json_payload("{}");
  const auto text = read_required_text(payload, "tts_speak", "text");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(),
            "invalid args `text` for command `tts_speak`: command tts_speak missing required key "
            "text");
}

TEST(RequiredText, IsAViewIntoThePayloadNotACopy) {
  // Update chunks are megabytes of base64; reading one must not duplicate it.
  const std::string data(8 * 1024 * 1024, 'A');
  const Payload payload = json_payload(R"({"data":")" + data + R"("})");
  const auto text = read_required_text(payload, "velto_update_chunk", "data");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text->size(), data.size());
  std::string_view in_document;
  ASSERT_EQ(payload.json()["data"].get_string().get(in_document), simdjson::SUCCESS);
  EXPECT_EQ(text->data(), in_document.data());
}

// --- optional text ---------------------------------------------------------------

TEST(OptionalText, AbsentOrNullIsNoText) {
  const Row<std::optional<std::string>> rows[] = {
      {R"({})", std::optional<std::string>(), ""},
      {R"({"lang":null})", std::optional<std::string>(), ""},
      {R"([])", std::optional<std::string>(), ""},
      {R"("fa-IR")", std::optional<std::string>(), ""},
      {R"({"Lang":"fa-IR"})", std::optional<std::string>(), ""},
      {R"({"lang":"fa-IR"})", std::optional<std::string>("fa-IR"), ""},
      {R"({"lang":""})", std::optional<std::string>(""), ""},
      {R"({"lang":7})", std::nullopt, "invalid type: integer `7`, expected a string"},
      {R"({"lang":false})", std::nullopt, "invalid type: boolean `false`, expected a string"},
      {R"({"lang":["fa"]})", std::nullopt, "invalid type: sequence, expected a string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    const Payload payload = json_payload(row.payload);
    const auto lang = read_optional_text(payload, "tts_speak", "lang");
    if (row.detail.empty()) {
      ASSERT_TRUE(lang.ok()) << lang.error();
      ASSERT_EQ(lang->has_value(), row.value->has_value());
      if (lang->has_value()) {
        EXPECT_EQ(std::string(**lang), **row.value);
      }
    } else {
      ASSERT_FALSE(lang.ok());
      EXPECT_EQ(lang.error(), argument_error("tts_speak", "lang", row.detail));
    }
  }
}

// --- 32-bit float ----------------------------------------------------------------

TEST(OptionalF32, TakesAnyNumberToTheNearestFloat) {
  const Row<float> rows[] = {
      {R"({})", 1.0f, ""},
      {R"({"rate":null})", 1.0f, ""},
      {R"([2])", 1.0f, ""},
      {R"(2)", 1.0f, ""},
      {R"({"rate":2})", 2.0f, ""},
      {R"({"rate":1.5})", 1.5f, ""},
      {R"({"rate":0.1})", 0.1f, ""},
      {R"({"rate":0})", 0.0f, ""},
      {R"({"rate":-3})", -3.0f, ""},
      {R"({"rate":2e0})", 2.0f, ""},
      {R"({"rate":16777217})", 16777216.0f, ""},
      // 2^53 + 2^29 + 1: rounding through double first would land on 2^53.
      {R"({"rate":9007199791611905})", 9007200328482816.0f, ""},
      {R"({"rate":18446744073709551615})", 18446744073709551616.0f, ""},
      {R"({"rate":3.4028235e38})", FLT_MAX, ""},
      {R"({"rate":1e39})", std::numeric_limits<float>::infinity(), ""},
      {R"({"rate":-1e39})", -std::numeric_limits<float>::infinity(), ""},
      {R"({"rate":1e-50})", 0.0f, ""},
      {R"({"rate":"fast"})", std::nullopt, "invalid type: string \"fast\", expected f32"},
      {R"({"rate":"2"})", std::nullopt, "invalid type: string \"2\", expected f32"},
      {R"({"rate":true})", std::nullopt, "invalid type: boolean `true`, expected f32"},
      {R"({"rate":{}})", std::nullopt, "invalid type: map, expected f32"},
      {R"({"rate":[1]})", std::nullopt, "invalid type: sequence, expected f32"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    const Payload payload = json_payload(row.payload);
    const auto rate = read_optional_f32(payload, "tts_speak", "rate", 1.0f);
    if (row.detail.empty()) {
      ASSERT_TRUE(rate.ok()) << rate.error();
      EXPECT_EQ(*rate, *row.value);
    } else {
      ASSERT_FALSE(rate.ok()) << "read " << *rate;
      EXPECT_EQ(rate.error(), argument_error("tts_speak", "rate", row.detail));
    }
  }
}

TEST(OptionalF32, FoundStringStaysData) {
  // Quotes, backslashes and control characters are escaped as JSON would write
  // them, so the error text cannot be read as anything but the string it quotes.
  const Row<float> rows[] = {
      {R"({"rate":"\"; alert(1); \"\\"})", std::nullopt,
       R"(invalid type: string "\"; alert(1); \"\\", expected f32)"},
      {R"({"rate":"line\nbreak\ttab\u0001"})", std::nullopt,
       R"(invalid type: string "line\nbreak\ttab\u0001", expected f32)"},
      {R"({"rate":"\u00e9\u06a9"})", std::nullopt,
       "invalid type: string \"\u00e9\u06a9\", expected f32"},
      {R"({"rate":""})", std::nullopt, R"(invalid type: string "", expected f32)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    const Payload payload = json_payload(row.payload);
    const auto rate = read_optional_f32(payload, "tts_speak", "rate", 1.0f);
    ASSERT_FALSE(rate.ok());
    EXPECT_EQ(rate.error(), argument_error("tts_speak", "rate", row.detail));
  }
}

// --- unsigned 64-bit integer -----------------------------------------------------

TEST(OptionalU64, TakesOnlyPlainNonNegativeIntegers) {
  const Row<std::uint64_t> rows[] = {
      {R"({})", 0u, ""},
      {R"({"total":null})", 0u, ""},
      {R"([5])", 0u, ""},
      {R"(5)", 0u, ""},
      {R"({"total":0})", 0u, ""},
      {R"({"total":-0})", 0u, ""},
      {R"({"total":5})", 5u, ""},
      {R"({"total":9223372036854775807})", 9223372036854775807u, ""},
      {R"({"total":9223372036854775808})", 9223372036854775808u, ""},
      {R"({"total":18446744073709551615})", 18446744073709551615u, ""},
      {R"({"total":-1})", std::nullopt, "invalid value: integer `-1`, expected u64"},
      {R"({"total":-9223372036854775808})", std::nullopt,
       "invalid value: integer `-9223372036854775808`, expected u64"},
      {R"({"total":1.5})", std::nullopt, "invalid type: floating point `1.5`, expected u64"},
      {R"({"total":5.0})", std::nullopt, "invalid type: floating point `5.0`, expected u64"},
      {R"({"total":1e3})", std::nullopt, "invalid type: floating point `1000.0`, expected u64"},
      {R"({"total":1E3})", std::nullopt, "invalid type: floating point `1000.0`, expected u64"},
      {R"({"total":0.0})", std::nullopt, "invalid type: floating point `0.0`, expected u64"},
      {R"({"total":-0.0})", std::nullopt, "invalid type: floating point `-0.0`, expected u64"},
      {R"({"total":-2.5})", std::nullopt, "invalid type: floating point `-2.5`, expected u64"},
      {R"({"total":"5"})", std::nullopt, "invalid type: string \"5\", expected u64"},
      {R"({"total":true})", std::nullopt, "invalid type: boolean `true`, expected u64"},
      {R"({"total":[]})", std::nullopt, "invalid type: sequence, expected u64"},
      {R"({"total":{"n":1}})", std::nullopt, "invalid type: map, expected u64"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    const Payload payload = json_payload(row.payload);
    const auto total = read_optional_u64(payload, "velto_update_begin", "total", 0);
    if (row.detail.empty()) {
      ASSERT_TRUE(total.ok()) << total.error();
      EXPECT_EQ(*total, *row.value);
    } else {
      ASSERT_FALSE(total.ok()) << "read " << *total;
      EXPECT_EQ(total.error(), argument_error("velto_update_begin", "total", row.detail));
    }
  }
}

TEST(OptionalU64, FloatsFoundAreWrittenInShortestForm) {
  // A float always shows that it is one: a fraction or an exponent.
  const std::pair<std::string, std::string> rows[] = {
      {"0.1", "0.1"},
      {"123.456", "123.456"},
      {"0.00001", "0.00001"},
      {"0.000025", "0.000025"},
      {"0.000001", "1e-6"},
      {"1.5e-7", "1.5e-7"},
      {"1e15", "1000000000000000.0"},
      {"1234567890123456.5", "1234567890123456.5"},
      {"1e16", "1e16"},
      {"1e39", "1e39"},
      {"-1.25e300", "-1.25e300"},
      {"18446744073709551615.0", "1.8446744073709552e19"},
      {"4.9e-324", "5e-324"},
  };
  for (const auto& [number, written] : rows) {
    SCOPED_TRACE(number);
    const Payload payload = json_payload(R"({"total":)" + number + "}");
    const auto total = read_optional_u64(payload, "velto_update_begin", "total", 0);
    ASSERT_FALSE(total.ok());
    EXPECT_EQ(total.error(),
              argument_error("velto_update_begin", "total",
                             "invalid type: floating point `" + written + "`, expected u64"));
  }
}

TEST(OptionalU64, IntegersBeyondTheRangeNeverReachTheReader) {
  // The JSON reader refuses the whole document, so such a call is answered by
  // the shell layer's payload error before any command is looked at.
  for (const char* text : {R"({"total":18446744073709551616})", R"({"total":-9223372036854775809})",
                           R"({"total":99999999999999999999999})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Payload::from_json(text).ok());
  }
}

// --- bytes payloads --------------------------------------------------------------

TEST(BytesPayload, NoKeyCanBeRead) {
  const Payload payload = Payload::from_bytes({'{', '}'});
  const std::string bytes_detail = " but the IPC call used a bytes payload";

  const auto text = read_required_text(payload, "tts_speak", "text");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(),
            "invalid args `text` for command `tts_speak`: command tts_speak expected a value for "
            "key text but the IPC call used a bytes payload");

  // Optional keys too: a bytes body is not an absent key.
  const auto lang = read_optional_text(payload, "tts_speak", "lang");
  ASSERT_FALSE(lang.ok());
  EXPECT_EQ(lang.error(),
            argument_error("tts_speak", "lang",
                           "command tts_speak expected a value for key lang" + bytes_detail));

  const auto rate = read_optional_f32(payload, "tts_speak", "rate", 1.0f);
  ASSERT_FALSE(rate.ok());
  EXPECT_EQ(rate.error(),
            argument_error("tts_speak", "rate",
                           "command tts_speak expected a value for key rate" + bytes_detail));

  const auto total = read_optional_u64(payload, "velto_update_begin", "total", 0);
  ASSERT_FALSE(total.ok());
  EXPECT_EQ(total.error(), argument_error("velto_update_begin", "total",
                                          "command velto_update_begin expected a value for key "
                                          "total" +
                                              bytes_detail));
}

}  // namespace
