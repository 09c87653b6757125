/*
 * Runs tts_speak, tts_stop and find_speech_client against scripts on a private PATH and checks
 * which processes were started, with which arguments and in what order. A test builds a StandIns,
 * installs the scripts it needs, makes the call and compares the log with the expected records.
 * The speaker may still be running when tts_speak returns, so tests that expect one wait for its
 * record first. Children should be gone before the StandIns goes, because the scripts write into
 * the directory it deletes.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/speech/speech.h"
#include "tests/speech/output_capture.h"
#include "tests/speech/stand_ins.h"

namespace {

// A record is the script's name followed by its arguments, so this is the call "which spd-say".
const Record probe{"which", "spd-say"};
const Record cancel{"spd-say", "-C"};

// Puts the program name in front to match the log: speaker({"-r", "0"}) gives {"spd-say", "-r",
// "0"}.
Record speaker(std::vector<std::string> args) {
  args.insert(args.begin(), "spd-say");
  return args;
}

// The result and the log are copied out because the StandIns behind them is gone once speak_once
// returns.
struct Spoken {
  webshell::Result<void> result;
  std::vector<Record> records;
};

// One request against freshly installed stand-ins; waits for the speaker and
// for every child to be gone.
Spoken speak_once(const std::string& text, const std::optional<std::string>& lang, float rate,
                  std::size_t expected_records) {
  StandIns stand_ins;
  stand_ins.install_probe();
  stand_ins.install_speech_client();
  auto result = tts_speak(text, lang, rate);
  // After a timeout this holds whatever was logged, so a missing speaker shows up in the caller's
  // comparison instead of hanging the test.
  auto records = stand_ins.wait_for_records(expected_records);
  // Zombies count as children, so this also checks that the finished speaker gets reaped.
  EXPECT_TRUE(wait_until_no_children());
  return {std::move(result), std::move(records)};
}

TEST(TtsSpeak, ProbesThenCancelsThenSpeaks) {
  Spoken spoken = speak_once("Hello world", std::nullopt, 1.0f, 3);
  ASSERT_TRUE(spoken.result.ok()) << spoken.result.error();
  // The log keeps the order of the appends, so this order is dependable only if the cancel has
  // written its record before the speaker starts.
  EXPECT_EQ(spoken.records,
            (std::vector<Record>{probe, cancel, speaker({"-r", "0", "--", "Hello world"})}));
}

TEST(TtsSpeak, BuildsTheSpeakingCommandLine) {
  struct Row {
    std::string text;
    std::optional<std::string> lang;
    float rate;
    Record expected;
  };
  // An absent language leaves out "-l", while a present one keeps it even when nothing remains:
  // "_US" is cut at its first character and goes out as an empty argument. A rate becomes its
  // percentage distance from 1, held between -90 and 100, with halves rounded away from zero:
  // 1.125 is 12.5 above normal and gives 13, and -3 gives -90.
  const Row rows[] = {
      {"Salam", "fa-IR", 1.0f, speaker({"-r", "0", "-l", "fa", "--", "Salam"})},
      {"Hello", "en_US", 1.5f, speaker({"-r", "50", "-l", "en", "--", "Hello"})},
      {"Hallo", "de", 0.5f, speaker({"-r", "-50", "-l", "de", "--", "Hallo"})},
      {"Hello", "", 1.0f, speaker({"-r", "0", "-l", "", "--", "Hello"})},
      {"Hello", "_US", 1.0f, speaker({"-r", "0", "-l", "", "--", "Hello"})},
      {"Hello", "-l", 1.0f, speaker({"-r", "0", "-l", "", "--", "Hello"})},
      {"Hello", std::nullopt, 0.0f, speaker({"-r", "-90", "--", "Hello"})},
      {"Hello", std::nullopt, -3.0f, speaker({"-r", "-90", "--", "Hello"})},
      {"Hello", std::nullopt, 0.1f, speaker({"-r", "-90", "--", "Hello"})},
      {"Hello", std::nullopt, 3.0f, speaker({"-r", "100", "--", "Hello"})},
      {"Hello", std::nullopt, 2.0f, speaker({"-r", "100", "--", "Hello"})},
      {"Hello", std::nullopt, 1.125f, speaker({"-r", "13", "--", "Hello"})},
      // Options-looking texts stay text behind "--".
      {"-5 degrees", std::nullopt, 1.0f, speaker({"-r", "0", "--", "-5 degrees"})},
      {"--help", "en", 1.0f, speaker({"-r", "0", "-l", "en", "--", "--help"})},
      {"-C", std::nullopt, 1.0f, speaker({"-r", "0", "--", "-C"})},
      // No shell sees the text.
      {"$(touch pwned); `id` 'q' \"d\" * && ls", std::nullopt, 1.0f,
       speaker({"-r", "0", "--", "$(touch pwned); `id` 'q' \"d\" * && ls"})},
      {"  padded  ", std::nullopt, 1.0f, speaker({"-r", "0", "--", "  padded  "})},
      {repeat("a", 401), std::nullopt, 1.0f, speaker({"-r", "0", "--", repeat("a", 400)})},
      {repeat("a", 400), std::nullopt, 1.0f, speaker({"-r", "0", "--", repeat("a", 400)})},
      {repeat(smile(), 400), std::nullopt, 1.0f, speaker({"-r", "0", "--", repeat(smile(), 400)})},
      {repeat(smile(), 401), std::nullopt, 1.0f, speaker({"-r", "0", "--", repeat(smile(), 400)})},
      {repeat("a", 399) + smile() + "b", std::nullopt, 1.0f,
       speaker({"-r", "0", "--", repeat("a", 399) + smile()})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "text \"" << printable(row.text) << "\" lang "
                 << (row.lang ? "\"" + *row.lang + "\"" : "absent") << " rate " << row.rate);
    Spoken spoken = speak_once(row.text, row.lang, row.rate, 3);
    ASSERT_TRUE(spoken.result.ok()) << spoken.result.error();
    EXPECT_EQ(spoken.records, (std::vector<Record>{probe, cancel, row.expected}));
  }
}

TEST(TtsSpeak, BlankTextStartsNothing) {
  const std::string ideographic_space = "\xE3\x80\x80";
  // The limit counts characters, not bytes: 400 ideographic spaces take 1200 bytes, yet the "x"
  // after them is still cut off.
  const std::string rows[] = {
      "",
      " ",
      "   ",
      "\n\n",
      "\t \r\n",
      repeat(ideographic_space, 3),
      "\xC2\xA0\xE2\x80\xA8\xE2\x80\xAF",
      // Only the first 400 characters are looked at.
      repeat(" ", 400) + "tail",
      repeat(ideographic_space, 400) + "x",
  };
  for (const std::string& text : rows) {
    SCOPED_TRACE(testing::Message() << "text \"" << printable(text) << "\"");
    StandIns stand_ins;
    stand_ins.install_probe();
    stand_ins.install_speech_client();
    auto result = tts_speak(text, "en", 1.0f);
    // Blank text is a successful request with nothing to do, not an error.
    EXPECT_TRUE(result.ok()) << result.error();
    // Neither a cancel nor a speaker: speech in progress goes on.
    EXPECT_TRUE(children_of_this_process().empty());
    // The log can be read without waiting, since no child is left that could still add to it.
    EXPECT_EQ(stand_ins.records(), std::vector<Record>{probe});
  }
}

TEST(TtsSpeak, MissingClientIsNoBackend) {
  // The client is looked for before the text is examined.
  for (const std::string text : {"hello", "", "   "}) {
    SCOPED_TRACE(testing::Message() << "text \"" << text << "\"");
    StandIns stand_ins;
    stand_ins.install_probe();
    auto result = tts_speak(text, std::nullopt, 1.0f);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "no tts backend");
    EXPECT_EQ(stand_ins.records(), std::vector<Record>{probe});
  }
}

TEST(TtsSpeak, MissingProbeIsNoBackend) {
  StandIns stand_ins;
  stand_ins.install_speech_client();
  auto result = tts_speak("hello", std::nullopt, 1.0f);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "no tts backend");
  EXPECT_TRUE(stand_ins.records().empty());
}

TEST(TtsSpeak, ClientRemovedBetweenCallsIsNoticed) {
  StandIns stand_ins;
  stand_ins.install_probe();
  stand_ins.install_speech_client();
  ASSERT_TRUE(tts_speak("one", std::nullopt, 1.0f).ok());
  // The first speaker must have logged its call before the script is removed, or its record could
  // be lost or land after the second probe.
  stand_ins.wait_for_records(3);
  stand_ins.remove_speech_client();
  auto result = tts_speak("two", std::nullopt, 1.0f);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "no tts backend");
  EXPECT_TRUE(wait_until_no_children());
  // The second call adds only its probe: with no client found, neither a cancel nor a speaker
  // follows.
  EXPECT_EQ(stand_ins.records(),
            (std::vector<Record>{probe, cancel, speaker({"-r", "0", "--", "one"}), probe}));
}

TEST(TtsSpeak, NulByteFailsAfterTheCancel) {
  struct Row {
    std::string text;
    std::optional<std::string> lang;
  };
  // The explicit lengths keep the NUL inside the string: "before", the NUL and "after" make 6 + 1
  // + 5 = 12 bytes. The language has no "-" or "_" to be cut at, so its NUL survives into the
  // argument.
  const Row rows[] = {
      {std::string("before\0after", 12), std::nullopt},
      {std::string("\0", 1), std::nullopt},
      {"hello", std::string("en\0US", 5)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "text \"" << printable(row.text) << "\" lang \""
                                    << printable(row.lang.value_or("")) << "\"");
    StandIns stand_ins;
    stand_ins.install_probe();
    stand_ins.install_speech_client();
    auto result = tts_speak(row.text, row.lang, 1.0f);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "nul byte found in provided data");
    EXPECT_TRUE(wait_until_no_children());
    // The cancel has already run when the arguments are refused, so earlier speech is stopped even
    // though nothing new is spoken.
    EXPECT_EQ(stand_ins.records(), (std::vector<Record>{probe, cancel}));
  }
}

TEST(TtsSpeak, SpeakerThatCannotStartIsDescribed) {
  {
    // The probe vouches for a client that is not there.
    StandIns stand_ins;
    // The cancel cannot start either, but the call goes on, and the error returned is that of the
    // speaker.
    stand_ins.install_probe(ProbeAnswer::AlwaysYes);
    auto result = tts_speak("hello", std::nullopt, 1.0f);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(stand_ins.records(), std::vector<Record>{probe});
  }
  {
    StandIns stand_ins;
    // The ordinary probe tests for the execute bit and would answer "no tts backend" before the
    // speaker was tried.
    stand_ins.install_probe(ProbeAnswer::AlwaysYes);
    stand_ins.install_speech_client();
    // With no execute bit set at all, the kernel refuses to run the file even for root.
    ASSERT_EQ(chmod((stand_ins.directory() + "/bin/spd-say").c_str(), 0644), 0);
    auto result = tts_speak("hello", std::nullopt, 1.0f);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Permission denied (os error 13)");
    EXPECT_EQ(stand_ins.records(), std::vector<Record>{probe});
  }
}

TEST(TtsSpeak, FailingCancelDoesNotStopTheSpeech) {
  StandIns stand_ins;
  stand_ins.install_probe();
  // Cancel and speaker are the same script, so both exit with 1. The request still succeeds, as it
  // reports whether the speaker started and not how it ended.
  stand_ins.install_speech_client(/*exit_status=*/1);
  auto result = tts_speak("hello", std::nullopt, 1.0f);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(stand_ins.wait_for_records(3),
            (std::vector<Record>{probe, cancel, speaker({"-r", "0", "--", "hello"})}));
  EXPECT_TRUE(wait_until_no_children());
}

TEST(TtsSpeak, EveryRequestCancelsBeforeSpeaking) {
  StandIns stand_ins;
  stand_ins.install_probe();
  stand_ins.install_speech_client();
  ASSERT_TRUE(tts_speak("first", "en", 1.0f).ok());
  // Without this wait the first speaker could log its call after the second probe and upset the
  // order compared below.
  stand_ins.wait_for_records(3);
  ASSERT_TRUE(tts_speak("second", std::nullopt, 2.0f).ok());
  EXPECT_EQ(stand_ins.wait_for_records(6),
            (std::vector<Record>{probe, cancel, speaker({"-r", "0", "-l", "en", "--", "first"}),
                                 probe, cancel, speaker({"-r", "100", "--", "second"})}));
  EXPECT_TRUE(wait_until_no_children());
}

// The probe and the speaker write nowhere; the cancel shares our streams.
TEST(TtsSpeak, OnlyTheCancelSharesOurOutput) {
  StandIns stand_ins;
  stand_ins.install_probe();
  stand_ins.install_speech_client();
  OutputCapture capture(stand_ins.directory());
  auto result = tts_speak("hello", std::nullopt, 1.0f);
  stand_ins.wait_for_records(3);
  // The script prints after it has logged, so the third record alone does not prove the speaker
  // has finished. Capturing until the children are gone would catch output it should not share.
  bool children_gone = wait_until_no_children();
  capture.stop();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(children_gone);
  // Shared streams would add "which output spd-say" from the probe or a second "spd-say output"
  // line from the speaker.
  EXPECT_EQ(capture.out(), "spd-say output -C\n");
  EXPECT_EQ(capture.err(), "spd-say errors -C\n");
}

TEST(TtsStop, CancelsWhenTheClientExists) {
  StandIns stand_ins;
  stand_ins.install_probe();
  stand_ins.install_speech_client();
  OutputCapture capture(stand_ins.directory());
  tts_stop();
  capture.stop();
  // Nothing is waited for here: tts_stop must have run the cancel to its end before returning,
  // which the check for children below confirms too.
  EXPECT_EQ(stand_ins.records(), (std::vector<Record>{probe, cancel}));
  EXPECT_EQ(capture.out(), "spd-say output -C\n");
  EXPECT_EQ(capture.err(), "spd-say errors -C\n");
  EXPECT_TRUE(children_of_this_process().empty());
}

TEST(TtsStop, DoesNothingWithoutTheClient) {
  StandIns stand_ins;
  stand_ins.install_probe();
  tts_stop();
  EXPECT_EQ(stand_ins.records(), std::vector<Record>{probe});
  // The second half turns the situation round, with a client but no probe. The log carries over,
  // so it must still hold just the one record from the first half.
  stand_ins.remove_probe();
  stand_ins.install_speech_client();
  tts_stop();
  EXPECT_EQ(stand_ins.records(), std::vector<Record>{probe});
}

TEST(TtsStop, FailingCancelIsIgnored) {
  StandIns stand_ins;
  stand_ins.install_probe();
  stand_ins.install_speech_client(/*exit_status=*/3);
  // tts_stop returns nothing, so the log is the only evidence: the cancel ran once and was not
  // retried.
  tts_stop();
  EXPECT_EQ(stand_ins.records(), (std::vector<Record>{probe, cancel}));
}

TEST(FindSpeechClient, AnswersByTheProbeStatus) {
  StandIns stand_ins;
  EXPECT_EQ(find_speech_client(), std::nullopt);  // no probe at all
  stand_ins.install_probe();
  EXPECT_EQ(find_speech_client(), std::nullopt);  // probe says no
  stand_ins.install_speech_client();
  EXPECT_EQ(find_speech_client(), std::optional<std::string>("spd-say"));
  // Three calls leave two records, because the first had no script to run. A probe that cannot
  // start and one that says no give the same answer.
  EXPECT_EQ(stand_ins.records(), (std::vector<Record>{probe, probe}));
}

}  // namespace
