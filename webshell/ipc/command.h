#pragma once

// Wing ipc/: the command transport (the script API, payloads and their store, the web process
// extension, the access rule, the shell's own operations). It uses core/, host/ and url/, and
// the application's core at the root.
//
// One call of a command as the shell delivers it to the application's handler.

#include <functional>
#include <string>
#include <string_view>

#include "webshell/core/app_handle.h"
#include "webshell/core/state.h"
#include "webshell/ipc/payload.h"

namespace webshell {

enum class Outcome { Success, Failure };

class CommandCall {
 public:
  // Receives the answer once: on success the JSON text of the value, on failure
  // the JSON text of the error string.
  using AnswerSink = std::function<void(Outcome, std::string json)>;

  CommandCall(std::string name, Payload payload, AppHandle app, StateRegistry& state,
              AnswerSink sink);
  CommandCall(CommandCall&& other) noexcept;
  CommandCall& operator=(CommandCall&&) = delete;
  // A call dropped without an answer still settles the page's promise.
  ~CommandCall();

  const std::string& name() const { return m_name; }
  const Payload& payload() const { return m_payload; }
  const AppHandle& app() const { return m_app; }
  StateRegistry& state() const { return *m_state; }

  // One-shot: only the first answer is delivered.
  void resolve(std::string json_value);
  void reject(std::string_view error_text);
  bool answered() const { return !m_sink; }

 private:
  std::string m_name;
  Payload m_payload;
  AppHandle m_app;
  StateRegistry* m_state;
  AnswerSink m_sink;
};

// Returns false, without answering, when the name is not one of its commands;
// the shell then answers "Command {name} not found".
using CommandHandler = std::function<bool(CommandCall&)>;

}  // namespace webshell
