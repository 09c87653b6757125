#include "src/commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/arguments.h"
#include "src/speech/speech.h"
#include "src/update/download.h"
#include "src/update/install.h"
#include "src/update/slot.h"

using webshell::CommandCall;
using webshell::Result;

namespace {

// Success values as the page receives them: JSON texts.
std::string json_null() {
  return "null";
}
std::string json_bool(bool value) {
  return value ? "true" : "false";
}
std::string json_number(std::uint64_t value) {
  return std::to_string(value);
}
// A path need not be valid UTF-8; its bad bytes become U+FFFD instead of failing.
std::string json_text(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Each row reads its parameters in table order, runs its command and yields the
// JSON text of the success value, or the text of the first failure.
using CommandRunner = Result<std::string> (*)(CommandCall&);

Result<std::string> run_tts_available(CommandCall&) {
  return json_bool(tts_available());
}

Result<std::string> run_tts_speak(CommandCall& call) {
  const auto text = TRY(read_required_text(call.payload(), call.name(), "text"));
  const auto lang = TRY(read_optional_text(call.payload(), call.name(), "lang"));
  const auto rate = TRY(read_optional_f32(call.payload(), call.name(), "rate", 1.0f));
  std::optional<std::string> language;
  if (lang) language.emplace(*lang);
  TRY(tts_speak(std::string(text), language, rate));
  return json_null();
}

Result<std::string> run_tts_stop(CommandCall&) {
  tts_stop();
  return json_null();
}

Result<std::string> run_velto_update_begin(CommandCall& call) {
  auto& slot = call.state().get<UpdateSlot>();
  const auto filename = TRY(read_required_text(call.payload(), call.name(), "filename"));
  const auto total = TRY(read_optional_u64(call.payload(), call.name(), "total", 0));
  return json_text(TRY(velto_update_begin(slot, std::string(filename), total)));
}

Result<std::string> run_velto_update_chunk(CommandCall& call) {
  auto& slot = call.state().get<UpdateSlot>();
  // A view into the parsed payload: a chunk is megabytes of base64.
  const auto data = TRY(read_required_text(call.payload(), call.name(), "data"));
  return json_number(TRY(velto_update_chunk(call.app(), slot, data)));
}

Result<std::string> run_velto_update_install(CommandCall& call) {
  auto& slot = call.state().get<UpdateSlot>();
  return json_text(TRY(velto_update_install(call.app(), slot)));
}

struct CommandRow {
  std::string_view name;
  CommandRunner run;
};

constexpr CommandRow kCommandTable[] = {
    {"tts_available", run_tts_available},
    {"tts_speak", run_tts_speak},
    {"tts_stop", run_tts_stop},
    {"velto_update_begin", run_velto_update_begin},
    {"velto_update_chunk", run_velto_update_chunk},
    {"velto_update_install", run_velto_update_install},
};

}  // namespace

bool dispatch_command(CommandCall& call) {
  for (const CommandRow& row : kCommandTable) {
    // Whole name, byte for byte: no trimming, case folding or prefixes.
    if (std::string_view(call.name()) != row.name) continue;
    auto answer = row.run(call);
    if (answer) {
      call.resolve(std::move(answer).value());
    } else {
      call.reject(answer.error());
    }
    return true;
  }
  return false;
}
