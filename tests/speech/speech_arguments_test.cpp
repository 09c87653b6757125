#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "src/speech/speech.h"
#include "tests/speech/stand_ins.h"

namespace {

TEST(SpeechRateArgument, MapsRateOntoClientScale) {
  struct Row {
    float rate;
    const char* expected;
  };
  const float infinity = std::numeric_limits<float>::infinity();
  const Row rows[] = {
      {1.0f, "0"},
      {1.5f, "50"},
      {0.5f, "-50"},
      {2.0f, "100"},
      {2.5f, "100"},
      {3.0f, "100"},
      {1e30f, "100"},
      {infinity, "100"},
      {0.1f, "-90"},
      {0.09f, "-90"},
      {0.0f, "-90"},
      {-0.0f, "-90"},
      {-1.0f, "-90"},
      {-infinity, "-90"},
      {1.125f, "13"},
      {0.875f, "-13"},
      {0.995f, "0"},
      {1.005f, "0"},
      {1.995f, "100"},
      {1.1f, "10"},
      {0.9f, "-10"},
      {1.25f, "25"},
      {0.75f, "-25"},
      {1.994f, "99"},
      {0.105f, "-90"},
      {0.11f, "-89"},
      {1.0049f, "0"},
      {1.006f, "1"},
      {0.994f, "-1"},
      {1.015f, "1"},
      {0.985f, "-1"},
      // Single-precision products that land exactly on a half; double
      // precision would round these the other way.
      {0.115f, "-89"},
      {0.475f, "-52"},
      {0.935f, "-7"},
      {1.255f, "26"},
      {1.505f, "51"},
      {1.915f, "92"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "rate " << row.rate);
    EXPECT_EQ(speech_rate_argument(row.rate), row.expected);
  }
}

// Not a number cannot come from a page, but must not reach an undefined cast.
TEST(SpeechRateArgument, NotANumberCountsAsNormalRate) {
  EXPECT_EQ(speech_rate_argument(std::numeric_limits<float>::quiet_NaN()), "0");
}

TEST(SpeechLanguageArgument, KeepsThePrimarySubtag) {
  struct Row {
    const char* lang;
    const char* expected;
  };
  const Row rows[] = {
      {"fa-IR", "fa"},
      {"en_US", "en"},
      {"de", "de"},
      {"", ""},
      {"-IR", ""},
      {"_US", ""},
      {"zh-Hant-TW", "zh"},
      {"EN-us", "EN"},
      {"en_US-x", "en"},
      {"sr-Latn_RS", "sr"},
      {"a b", "a b"},
      {"--", ""},
      {"fa\xD8\xA7-IR", "fa\xD8\xA7"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "lang \"" << printable(row.lang) << "\"");
    EXPECT_EQ(speech_language_argument(row.lang), row.expected);
  }
}

TEST(CutSpeechText, KeepsFirstFourHundredScalarValues) {
  const std::string smile = "\xF0\x9F\x98\x80";  // four bytes in UTF-8
  const std::string alef = "\xD8\xA7";           // two bytes
  const std::string ideograph = "\xE8\xAA\x9E";  // three bytes
  const std::string acute = "\xCC\x81";          // a combining mark counts on its own
  struct Row {
    std::string text;
    std::string expected;
  };
  const Row rows[] = {
      {"", ""},
      {"hello", "hello"},
      {repeat("a", 399), repeat("a", 399)},
      {repeat("a", 400), repeat("a", 400)},
      {repeat("a", 401), repeat("a", 400)},
      {repeat("a", 1000), repeat("a", 400)},
      {repeat(smile, 400), repeat(smile, 400)},
      {repeat(smile, 401), repeat(smile, 400)},
      {repeat(alef, 450), repeat(alef, 400)},
      {repeat(ideograph, 400) + "x", repeat(ideograph, 400)},
      {repeat("a", 399) + smile + smile, repeat("a", 399) + smile},
      {repeat("e" + acute, 200) + "e", repeat("e" + acute, 200)},
      // Nothing is trimmed, at either end.
      {"  hi  ", "  hi  "},
      {repeat(" ", 400) + "tail", repeat(" ", 400)},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "text \"" << printable(row.text) << "\"");
    EXPECT_EQ(cut_speech_text(row.text), row.expected);
  }
}

// Texts arrive as valid UTF-8, but the cut must stay within any byte string.
TEST(CutSpeechText, AcceptsMalformedBytes) {
  struct Row {
    std::string text;
    std::string expected;
  };
  const std::string surrogate = "\xED\xA0\x80";  // an encoded lone surrogate
  const Row rows[] = {
      {"\x80", "\x80"},
      {repeat("\x80", 1000), repeat("\x80", 1000)},
      {"\xF0\x9F", "\xF0\x9F"},
      {repeat("a", 399) + "\xF0\x9F", repeat("a", 399) + "\xF0\x9F"},
      {repeat("a", 400) + "\xF0\x9F", repeat("a", 400)},
      {repeat("\xFF", 401), repeat("\xFF", 400)},
      {repeat(surrogate, 401), repeat(surrogate, 400)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "text \"" << printable(row.text) << "\"");
    EXPECT_EQ(cut_speech_text(row.text), row.expected);
  }
}

TEST(IsBlankSpeechText, AcceptsOnlyWhiteSpace) {
  struct Row {
    std::string text;
    bool blank;
  };
  const Row rows[] = {
      {"", true},
      {" ", true},
      {"\t\n\v\f\r", true},
      {"  \n  \n", true},
      {"\xC2\x85", true},                  // U+0085
      {"\xC2\xA0", true},                  // U+00A0
      {"\xE1\x9A\x80", true},              // U+1680
      {"\xE2\x80\x80", true},              // U+2000
      {"\xE2\x80\x8A", true},              // U+200A
      {"\xE2\x80\xA8", true},              // U+2028
      {"\xE2\x80\xA9", true},              // U+2029
      {"\xE2\x80\xAF", true},              // U+202F
      {"\xE2\x81\x9F", true},              // U+205F
      {"\xE3\x80\x80\xE3\x80\x80", true},  // U+3000 twice
      {repeat(" ", 400), true},
      {"a", false},
      {" a ", false},
      {".", false},
      {std::string("\0", 1), false},
      {std::string(" \0 ", 3), false},
      {"\x08", false},              // U+0008, just below the tab
      {"\x0E", false},              // U+000E, just above the carriage return
      {"\x1C\x1D\x1E\x1F", false},  // separators without the White_Space property
      {"\xE2\x80\x8B", false},      // U+200B zero width space
      {"\xE1\xA0\x8E", false},      // U+180E Mongolian vowel separator
      {"\xEF\xBB\xBF", false},      // U+FEFF
      {"\xE2\x80\xAA", false},      // U+202A, after the line and paragraph separators
      {"\xE2\x81\xA0", false},      // U+2060 word joiner
      {"\xE3\x80\x81", false},      // U+3001
      // Malformed sequences are not white space, even when they would decode to it.
      {"\xA0", false},
      {"\xC2", false},
      {" \xE3\x80", false},
      {"\xC0\xA0", false},      // overlong U+0020
      {"\xE0\x80\xA0", false},  // overlong U+0020
      {"\xED\xA0\x80", false},  // lone surrogate
      {"\xF8\x88\x80\x80\x80", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "text \"" << printable(row.text) << "\"");
    EXPECT_EQ(is_blank_speech_text(row.text), row.blank);
  }
}

}  // namespace
