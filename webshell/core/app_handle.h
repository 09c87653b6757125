#pragma once

// What a command holds to reach the running application: events to pages and
// the exit request. Cheap to copy; a copy may outlive the event loop, and then
// every operation reports that it could not be delivered.

#include <memory>
#include <string>
#include <string_view>

namespace webshell {

namespace detail {
class AppCore;
}

class AppHandle {
 public:
  // A handle to no application: nothing is delivered.
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : m_core(std::move(core)) {}

  // Sends a named event with a JSON payload (its text) to every page that listens
  // for it. Main thread only. False when it could not be sent.
  bool emit(std::string_view event, std::string json_payload) const;

  // Asks the event loop to end the application with this exit code. Any thread.
  // False once the loop is gone, so that the caller can end the process itself.
  bool request_exit(int code) const;

 private:
  std::shared_ptr<detail::AppCore> m_core;
};

}  // namespace webshell
