#include "webshell/ipc/command.h"

#include <nlohmann/json.hpp>

namespace webshell {

CommandCall::CommandCall(std::string name, Payload payload, AppHandle app, StateRegistry& state,
                         AnswerSink sink)
    : m_name(std::move(name)),
      m_payload(std::move(payload)),
      m_app(std::move(app)),
      m_state(&state),
      m_sink(std::move(sink)) {}

CommandCall::CommandCall(CommandCall&& other) noexcept
    : m_name(std::move(other.m_name)),
      m_payload(std::move(other.m_payload)),
      m_app(std::move(other.m_app)),
      m_state(other.m_state),
      m_sink(std::exchange(other.m_sink, nullptr)) {}

CommandCall::~CommandCall() {
  if (m_sink) reject("command " + m_name + " was not answered");
}

void CommandCall::resolve(std::string json_value) {
  if (!m_sink) return;
  auto sink = std::exchange(m_sink, nullptr);
  sink(Outcome::Success, std::move(json_value));
}

void CommandCall::reject(std::string_view error_text) {
  if (!m_sink) return;
  auto sink = std::exchange(m_sink, nullptr);
  // A text that is not UTF-8 (a name taken from a request's path, say) would
  // make the plain dump throw, here or in the destructor; its bad bytes
  // become U+FFFD instead.
  sink(Outcome::Failure, nlohmann::json(std::string(error_text))
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace webshell
