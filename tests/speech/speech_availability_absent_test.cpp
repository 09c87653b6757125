// Runs alone in its process: the availability answer is asked once per process.

#include <gtest/gtest.h>

#include "src/speech/speech.h"
#include "tests/speech/stand_ins.h"

namespace {

const Record probe{"which", "spd-say"};

TEST(TtsAvailable, StaysFalseAfterTheClientIsInstalled) {
  StandIns stand_ins;
  stand_ins.install_probe();
  EXPECT_FALSE(tts_available());
  EXPECT_EQ(stand_ins.records(), std::vector<Record>{probe});

  stand_ins.install_speech_client();
  EXPECT_FALSE(tts_available());
  EXPECT_EQ(stand_ins.records(), std::vector<Record>{probe});

  // Speaking does not consult the kept answer.
  auto result = tts_speak("hello", std::nullopt, 1.0f);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(stand_ins.wait_for_records(4),
            (std::vector<Record>{
                probe, probe, {"spd-say", "-C"}, {"spd-say", "-r", "0", "--", "hello"}}));
  EXPECT_TRUE(wait_until_no_children());
  EXPECT_FALSE(tts_available());
}

}  // namespace
