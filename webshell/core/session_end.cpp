#include "webshell/core/session_end.h"

#include <glib-unix.h>
#include <signal.h>

namespace webshell::detail {

SessionEndSignals::SessionEndSignals(std::function<void()> end) : m_end(std::move(end)) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    m_sources.push_back(g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          static_cast<SessionEndSignals*>(data)->m_end();
          return G_SOURCE_CONTINUE;
        },
        this));
  }
}

SessionEndSignals::~SessionEndSignals() {
  // With its last watch gone a signal has its default effect again, so one that
  // comes while the shell shuts down still ends the process.
  for (guint source : m_sources) g_source_remove(source);
}

}  // namespace webshell::detail
