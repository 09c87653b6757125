#pragma once

// The speech commands. All speech goes through the dispatcher's command-line
// client; the only state kept is the availability answer of tts_available.

#include <optional>
#include <string>

#include "webshell/core/result.h"

// "spd-say" when `which spd-say` succeeds, nothing otherwise. Probes each call.
std::optional<std::string> find_speech_client();

// Probes on the first call only and keeps that answer for the life of the process.
bool tts_available();
// Cancels speech in progress and starts speaking the first 400 characters of
// `text` without waiting; a blank text changes nothing. Fails with "no tts
// backend" or the description of a failed start.
webshell::Result<void> tts_speak(const std::string& text, const std::optional<std::string>& lang,
                                 float rate);
// Cancels speech in progress when the client exists.
void tts_stop();

// Pure parts, exposed for tests.

// The client's "-r" value: the rate clamped to [0.1, 2.0], mapped to
// (rate - 1) * 100 in single precision and rounded half away from zero.
std::string speech_rate_argument(float rate);
// The language subtag: everything before the first "-" or "_".
std::string speech_language_argument(const std::string& lang);
// The first 400 Unicode scalar values of a UTF-8 text, nothing trimmed. Any
// byte string is accepted: a byte that is not a continuation byte starts a
// character, so malformed input is cut without reading past its end.
std::string cut_speech_text(const std::string& text);
// Whether the text holds only White_Space characters (true when empty). A
// malformed UTF-8 sequence is not white space.
bool is_blank_speech_text(const std::string& text);
