#pragma once

#include <optional>
#include <string>

#include "webshell/result.h"

// "spd-say" when `which spd-say` succeeds, nothing otherwise.
std::optional<std::string> find_speech_client();

bool tts_available();
webshell::Result<void> tts_speak(const std::string& text, const std::optional<std::string>& lang,
                                 float rate);
void tts_stop();

// Pure parts, exposed for tests.
std::string speech_rate_argument(float rate);
std::string speech_language_argument(const std::string& lang);
// The first 400 Unicode scalar values of a UTF-8 text.
std::string cut_speech_text(const std::string& text);
bool is_blank_speech_text(const std::string& text);
