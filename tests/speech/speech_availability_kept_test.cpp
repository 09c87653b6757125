// Runs alone in its process: the availability answer is asked once per process.

#include <gtest/gtest.h>

#include "src/speech/speech.h"
#include "tests/speech/stand_ins.h"

namespace {

const Record probe{"which", "spd-say"};

TEST(TtsAvailable, StaysTrueAfterTheClientIsRemoved) {
  StandIns stand_ins;
  stand_ins.install_probe();
  stand_ins.install_speech_client();
  EXPECT_TRUE(tts_available());
  EXPECT_TRUE(tts_available());
  EXPECT_EQ(stand_ins.records(), std::vector<Record>{probe});

  stand_ins.remove_speech_client();
  EXPECT_TRUE(tts_available());
  EXPECT_EQ(stand_ins.records(), std::vector<Record>{probe});

  // Speaking and stopping look again and find nothing.
  auto result = tts_speak("hello", std::nullopt, 1.0f);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "no tts backend");
  tts_stop();
  EXPECT_EQ(stand_ins.records(), (std::vector<Record>{probe, probe, probe}));
  EXPECT_TRUE(tts_available());
}

}  // namespace
