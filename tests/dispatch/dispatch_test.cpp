// The command table: which names are commands, the order in which arguments
// are read, and that a call that cannot be read runs nothing.
//
// Each run gets its own HOME, TMPDIR and PATH; PATH holds only recording
// stand-ins for "which" and "spd-say", so nothing real is ever spoken.

#include "src/commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/update/slot.h"

namespace fs = std::filesystem;
using webshell::CommandCall;
using webshell::Outcome;
using webshell::Payload;
using webshell::StateRegistry;

namespace {

fs::path g_root;

fs::path speech_log() {
  return g_root / "spd-say.log";
}
fs::path update_directory() {
  return g_root / "tmp" / "velto-update";
}

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

class IsolatedEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string root_template = (fs::temp_directory_path() / "dispatch-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(root_template.data()), nullptr);
    g_root = root_template;
    fs::create_directories(g_root / "bin");
    fs::create_directories(g_root / "home");
    fs::create_directories(g_root / "data");
    fs::create_directories(g_root / "tmp");
    // "which NAME" succeeds when NAME is a program beside it.
    write_script(g_root / "bin" / "which", "[ -x \"${0%/*}/$1\" ] || exit 1\n");
    write_script(
        g_root / "bin" / "spd-say",
        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + speech_log().string() + "'\n");
    setenv("HOME", (g_root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (g_root / "data").c_str(), 1);
    setenv("TMPDIR", (g_root / "tmp").c_str(), 1);
    setenv("PATH", (g_root / "bin").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(g_root); }
};

[[maybe_unused]] const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new IsolatedEnvironment);  // owned by GoogleTest

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Answer {
  Outcome outcome;
  std::string json;
};

struct Dispatched {
  bool handled = false;
  std::optional<Answer> answer;  // as given during the dispatch
};

Dispatched dispatch(std::string name, Payload payload, StateRegistry& state) {
  Dispatched result;
  std::optional<Answer> sink_answer;
  {
    CommandCall call(std::move(name), std::move(payload), webshell::AppHandle(), state,
                     [&](Outcome outcome, std::string json) {
                       sink_answer = Answer{outcome, std::move(json)};
                     });
    result.handled = dispatch_command(call);
    result.answer = sink_answer;
  }  // an unanswered call settles itself here; that answer is not the dispatch's
  return result;
}

Dispatched dispatch_json(std::string name, const std::string& payload_text, StateRegistry& state) {
  auto payload = Payload::from_json(payload_text);
  if (!payload) ADD_FAILURE() << "payload did not parse: " << payload_text;
  return dispatch(std::move(name), std::move(payload).value(), state);
}

// The text inside a failure value, which is always a JSON string.
std::string failure_text(const Answer& answer) {
  EXPECT_EQ(answer.outcome, Outcome::Failure) << answer.json;
  const auto value = nlohmann::json::parse(answer.json);
  EXPECT_TRUE(value.is_string()) << answer.json;
  return value.is_string() ? value.get<std::string>() : answer.json;
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_state.manage<UpdateSlot>());
    fs::remove(speech_log());
    fs::remove_all(update_directory());
  }

  // Nothing of any command happened: no speech client ran, no download began.
  void expect_nothing_ran() {
    EXPECT_FALSE(fs::exists(speech_log())) << read_file(speech_log());
    EXPECT_FALSE(fs::exists(update_directory()));
    auto& slot = m_state.get<UpdateSlot>();
    EXPECT_FALSE(slot.path.has_value());
  }

  // The speaking client runs without being waited for; give it a moment.
  std::vector<std::string> wait_for_speech_lines(std::size_t count) {
    std::vector<std::string> lines;
    for (int attempt = 0; attempt < 500; ++attempt) {
      lines.clear();
      std::istringstream log(read_file(speech_log()));
      for (std::string line; std::getline(log, line);) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
  }

  StateRegistry m_state;
};

TEST_F(Dispatch, OnlyTheWholeExactNameIsACommand) {
  const std::string names[] = {
      "TTS_STOP",
      "Tts_stop",
      "tts_stop ",
      " tts_stop",
      "tts_stop\n",
      "tts_",
      "tts",
      "tts_stopx",
      "tts-stop",
      "velto_update",
      "velto_update_",
      "",
      "TTS_SPEAK",
      "tts_available?",
      std::string("tts_stop\0", 9),
      std::string("tts_stop\0x", 10),
  };
  for (const auto& name : names) {
    SCOPED_TRACE(nlohmann::json(name).dump());
    const auto result = dispatch_json(name, "{}", m_state);
    EXPECT_FALSE(result.handled);
    EXPECT_FALSE(result.answer.has_value()) << result.answer->json;
  }
  expect_nothing_ran();
}

// A name that is not UTF-8 (the transport percent-decodes names from the
// request's path) once made the answer of a dropped call throw from the
// destructor, which ends the process.
TEST_F(Dispatch, AnswersAreJsonTextsEvenForNamesThatAreNotUtf8) {
  std::optional<Answer> dropped;
  {
    CommandCall call("tts_\xFF\xC3", Payload::from_bytes({}), webshell::AppHandle(), m_state,
                     [&](Outcome outcome, std::string json) {
                       dropped = Answer{outcome, std::move(json)};
                     });
    EXPECT_FALSE(dispatch_command(call));
  }
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(failure_text(*dropped), "command tts_\xEF\xBF\xBD\xEF\xBF\xBD was not answered");

  std::optional<Answer> rejected;
  CommandCall call("x", Payload::from_bytes({}), webshell::AppHandle(), m_state,
                   [&](Outcome outcome, std::string json) {
                     rejected = Answer{outcome, std::move(json)};
                   });
  call.reject("Command \x80 not found");
  ASSERT_TRUE(rejected.has_value());
  EXPECT_EQ(failure_text(*rejected), "Command \xEF\xBF\xBD not found");
}

TEST_F(Dispatch, EveryCommandOfTheTableIsFound) {
  // Given nothing to read, each answers exactly once and reports the call handled.
  for (const char* name : {"tts_available", "tts_speak", "tts_stop", "velto_update_begin",
                           "velto_update_chunk", "velto_update_install"}) {
    SCOPED_TRACE(name);
    const auto result = dispatch_json(name, "{}", m_state);
    EXPECT_TRUE(result.handled);
    EXPECT_TRUE(result.answer.has_value());
  }
}

struct ArgumentErrorRow {
  std::string command;
  std::optional<std::string> payload;  // nothing: a bytes body
  std::string error;
};

TEST_F(Dispatch, UnreadableArgumentsAnswerTheirErrorAndRunNothing) {
  const ArgumentErrorRow rows[] = {
      {"tts_speak", "{}",
       "invalid args `text` for command `tts_speak`: command tts_speak missing required key "
       "text"},
      {"tts_speak", R"({"text":5})",
       "invalid args `text` for command `tts_speak`: invalid type: integer `5`, expected a "
       "string"},
      // The first unreadable parameter in table order is the one reported.
      {"tts_speak", R"({"text":5,"rate":"fast"})",
       "invalid args `text` for command `tts_speak`: invalid type: integer `5`, expected a "
       "string"},
      {"tts_speak", R"({"rate":"fast","lang":1})",
       "invalid args `text` for command `tts_speak`: command tts_speak missing required key "
       "text"},
      {"tts_speak", R"({"text":"hi","lang":1,"rate":"fast"})",
       "invalid args `lang` for command `tts_speak`: invalid type: integer `1`, expected a "
       "string"},
      {"tts_speak", R"({"text":"hi","rate":"fast"})",
       "invalid args `rate` for command `tts_speak`: invalid type: string \"fast\", expected "
       "f32"},
      {"tts_speak", R"(["hello"])",
       "invalid args `text` for command `tts_speak`: command tts_speak missing required key "
       "text"},
      {"tts_speak", R"("hello")",
       "invalid args `text` for command `tts_speak`: command tts_speak missing required key "
       "text"},
      {"tts_speak", std::nullopt,
       "invalid args `text` for command `tts_speak`: command tts_speak expected a value for key "
       "text but the IPC call used a bytes payload"},
      {"velto_update_begin", std::nullopt,
       "invalid args `filename` for command `velto_update_begin`: command velto_update_begin "
       "expected a value for key filename but the IPC call used a bytes payload"},
      {"velto_update_begin", R"({"total":-1})",
       "invalid args `filename` for command `velto_update_begin`: command velto_update_begin "
       "missing required key filename"},
      {"velto_update_begin", R"([])",
       "invalid args `filename` for command `velto_update_begin`: command velto_update_begin "
       "missing required key filename"},
      {"velto_update_begin", R"({"filename":"a.deb","total":-1})",
       "invalid args `total` for command `velto_update_begin`: invalid value: integer `-1`, "
       "expected u64"},
      {"velto_update_begin", R"({"filename":"a.deb","total":1.5})",
       "invalid args `total` for command `velto_update_begin`: invalid type: floating point "
       "`1.5`, expected u64"},
      {"velto_update_begin", R"({"filename":"a.deb","total":5.0})",
       "invalid args `total` for command `velto_update_begin`: invalid type: floating point "
       "`5.0`, expected u64"},
      {"velto_update_begin", R"({"filename":"a.deb","total":1e3})",
       "invalid args `total` for command `velto_update_begin`: invalid type: floating point "
       "`1000.0`, expected u64"},
      {"velto_update_begin", R"({"filename":"a.deb","total":"5"})",
       "invalid args `total` for command `velto_update_begin`: invalid type: string \"5\", "
       "expected u64"},
      {"velto_update_chunk", std::nullopt,
       "invalid args `data` for command `velto_update_chunk`: command velto_update_chunk "
       "expected a value for key data but the IPC call used a bytes payload"},
      {"velto_update_chunk", R"({"Data":"aGk="})",
       "invalid args `data` for command `velto_update_chunk`: command velto_update_chunk "
       "missing required key data"},
      {"velto_update_chunk", R"({"data":null})",
       "invalid args `data` for command `velto_update_chunk`: invalid type: null, expected a "
       "string"},
      {"velto_update_chunk", R"({"data":["aGk="]})",
       "invalid args `data` for command `velto_update_chunk`: invalid type: sequence, expected "
       "a string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command + " " + row.payload.value_or("<bytes>"));
    const auto result = row.payload
                            ? dispatch_json(row.command, *row.payload, m_state)
                            : dispatch(row.command, Payload::from_bytes({'h', 'i'}), m_state);
    EXPECT_TRUE(result.handled);
    ASSERT_TRUE(result.answer.has_value());
    EXPECT_EQ(failure_text(*result.answer), row.error);
    expect_nothing_ran();
  }
}

TEST_F(Dispatch, CommandsWithoutPageArgumentsRunOnABytesPayload) {
  const auto available = dispatch("tts_available", Payload::from_bytes({1, 2, 3}), m_state);
  ASSERT_TRUE(available.answer.has_value());
  EXPECT_EQ(available.answer->outcome, Outcome::Success);
  EXPECT_EQ(available.answer->json, "true");

  const auto stop = dispatch("tts_stop", Payload::from_bytes({}), m_state);
  ASSERT_TRUE(stop.answer.has_value());
  EXPECT_EQ(stop.answer->outcome, Outcome::Success);
  EXPECT_EQ(stop.answer->json, "null");
  EXPECT_EQ(wait_for_speech_lines(1), std::vector<std::string>{"-C"});

  // Runs, and meets the command's own failure for an empty slot.
  const auto install = dispatch("velto_update_install", Payload::from_bytes({0}), m_state);
  ASSERT_TRUE(install.answer.has_value());
  EXPECT_EQ(failure_text(*install.answer), "no download in progress");
}

TEST_F(Dispatch, SpeakReadsDefaultsAndIntegerRate) {
  // lang null is no language (no "-l"); the integer 2 is the rate 2.0; other
  // members are ignored.
  const auto result =
      dispatch_json("tts_speak", R"({"text":"hello","lang":null,"rate":2,"volume":9})", m_state);
  ASSERT_TRUE(result.answer.has_value());
  EXPECT_EQ(result.answer->outcome, Outcome::Success) << result.answer->json;
  EXPECT_EQ(result.answer->json, "null");
  const std::vector<std::string> expected = {"-C", "-r", "100", "--", "hello"};
  EXPECT_EQ(wait_for_speech_lines(expected.size()), expected);
}

TEST_F(Dispatch, BeginReadsTotalWithItsDefault) {
  struct Row {
    std::string payload;
    std::uint64_t total;
  };
  const Row rows[] = {
      {R"({"filename":"shell.deb"})", 0},
      {R"({"filename":"shell.deb","total":null})", 0},
      {R"({"filename":"shell.deb","total":5})", 5},
      {R"({"filename":"shell.deb","total":18446744073709551615})",
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    const auto result = dispatch_json("velto_update_begin", row.payload, m_state);
    ASSERT_TRUE(result.answer.has_value());
    ASSERT_EQ(result.answer->outcome, Outcome::Success) << result.answer->json;
    // The path comes back as a JSON string.
    const auto path = nlohmann::json::parse(result.answer->json);
    ASSERT_TRUE(path.is_string()) << result.answer->json;
    EXPECT_EQ(path.get<std::string>(), (update_directory() / "shell.deb").string());
    auto& slot = m_state.get<UpdateSlot>();
    std::lock_guard lock(slot.mutex);
    EXPECT_EQ(slot.total, row.total);
  }
}

TEST_F(Dispatch, ChunkAnswersTheCountAsANumber) {
  ASSERT_TRUE(dispatch_json("velto_update_begin", R"({"filename":"shell.deb","total":5})", m_state)
                  .answer.has_value());
  const auto chunk = dispatch_json("velto_update_chunk", R"({"data":"aGVsbG8="})", m_state);
  ASSERT_TRUE(chunk.answer.has_value());
  EXPECT_EQ(chunk.answer->outcome, Outcome::Success) << chunk.answer->json;
  EXPECT_EQ(chunk.answer->json, "5");
  EXPECT_EQ(read_file(update_directory() / "shell.deb"), "hello");
}

}  // namespace
