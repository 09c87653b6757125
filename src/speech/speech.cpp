#include "src/speech/speech.h"

#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "webshell/host/child_process.h"

namespace {

constexpr const char* speech_client = "spd-say";
constexpr std::size_t speech_text_limit = 400;

// Asked once per process; installing or removing the client later does not
// change the answer.
struct SpeechAvailability {
  bool known = false;
  bool available = false;
};
SpeechAvailability g_speech_availability;

void cancel_speech() {
  // The outcome does not matter: a failed cancel must not keep new text silent.
  (void)webshell::run_and_wait(speech_client, {"-C"}, webshell::ChildStdio{});
}

bool is_continuation_byte(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Decodes the UTF-8 sequence at text[*index] and advances past it; nothing for
// a malformed or cut-off sequence, so stray bytes never count as white space.
std::optional<char32_t> next_code_point(const std::string& text, std::size_t* index) {
  auto byte_at = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  unsigned char lead = byte_at(*index);
  std::size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    ++*index;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (text.size() - *index < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char byte = byte_at(*index + i);
    if (!is_continuation_byte(byte)) return std::nullopt;
    value = (value << 6) | (byte & 0x3F);
  }
  static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return std::nullopt;
  *index += length;
  return value;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::optional<std::string> find_speech_client() {
  auto probe = webshell::run_and_wait(
      "which", {speech_client}, webshell::ChildStdio{webshell::Stdio::Null, webshell::Stdio::Null});
  if (!probe.ok()) return std::nullopt;
  if (!WIFEXITED(*probe) || WEXITSTATUS(*probe) != 0) return std::nullopt;
  return std::string(speech_client);
}

bool tts_available() {
  if (!g_speech_availability.known) {
    g_speech_availability.available = find_speech_client().has_value();
    g_speech_availability.known = true;
  }
  return g_speech_availability.available;
}

webshell::Result<void> tts_speak(const std::string& text, const std::optional<std::string>& lang,
                                 float rate) {
  std::optional<std::string> client = find_speech_client();
  if (!client) return webshell::make_error("no tts backend");

  std::string spoken = cut_speech_text(text);
  // Nothing to say: speech in progress goes on.
  if (is_blank_speech_text(spoken)) return {};

  // Finished before the new text is handed over, so it cannot cancel it.
  cancel_speech();

  std::vector<std::string> args{"-r", speech_rate_argument(rate)};
  if (lang) {
    args.push_back("-l");
    args.push_back(speech_language_argument(*lang));
  }
  // Ends the options: a text such as "-5 degrees" stays text.
  args.push_back("--");
  args.push_back(std::move(spoken));
  return webshell::spawn_detached(
      *client, args, webshell::ChildStdio{webshell::Stdio::Null, webshell::Stdio::Null});
}

void tts_stop() {
  if (find_speech_client()) cancel_speech();
}

std::string speech_rate_argument(float rate) {
  // Single-precision throughout, so that values such as 1.005 round the same
  // way on every build.
  float clamped = rate;
  if (clamped < 0.1f) clamped = 0.1f;
  if (clamped > 2.0f) clamped = 2.0f;
  float scaled = (clamped - 1.0f) * 100.0f;
  float rounded = std::round(scaled);  // halves away from zero
  // Only NaN gets past the clamp above; it counts as the normal rate.
  std::int32_t value = std::isnan(rounded) ? 0 : static_cast<std::int32_t>(rounded);
  if (value < -100) value = -100;
  if (value > 100) value = 100;
  return std::to_string(value);
}

std::string speech_language_argument(const std::string& lang) {
  return lang.substr(0, lang.find_first_of("-_"));
}

std::string cut_speech_text(const std::string& text) {
  // Every byte that is not a UTF-8 continuation byte begins a character; the
  // cut falls just before the first character past the limit.
  std::size_t characters = 0;
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (is_continuation_byte(static_cast<unsigned char>(text[index]))) continue;
    if (characters == speech_text_limit) return text.substr(0, index);
    ++characters;
  }
  return text;
}

bool is_blank_speech_text(const std::string& text) {
  std::size_t index = 0;
  while (index < text.size()) {
    std::optional<char32_t> c = next_code_point(text, &index);
    if (!c || !is_white_space(*c)) return false;
  }
  return true;
}
