#pragma once

// The end of the user's session: SIGTERM, SIGINT and SIGHUP end the event loop
// the way closing the last window does, so the engine writes website data and
// cookies before the process exits.

#include <glib.h>

#include <functional>
#include <vector>

namespace webshell::detail {

class SessionEndSignals {
 public:
  // While the object lives, each of the signals calls `end` on the main context.
  explicit SessionEndSignals(std::function<void()> end);
  ~SessionEndSignals();
  SessionEndSignals(const SessionEndSignals&) = delete;
  SessionEndSignals& operator=(const SessionEndSignals&) = delete;

 private:
  std::function<void()> m_end;
  std::vector<guint> m_sources;
};

}  // namespace webshell::detail
