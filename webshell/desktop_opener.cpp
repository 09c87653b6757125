#include "webshell/desktop_opener.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace webshell::detail {

namespace {

std::string describe(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

class SpawnSetup {
 public:
  SpawnSetup() {
    m_actions_error = posix_spawn_file_actions_init(&m_actions);
    m_attributes_error = posix_spawnattr_init(&m_attributes);
  }
  ~SpawnSetup() {
    if (m_actions_error == 0) posix_spawn_file_actions_destroy(&m_actions);
    if (m_attributes_error == 0) posix_spawnattr_destroy(&m_attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or an errno value.
  int prepare() {
    if (m_actions_error != 0) return m_actions_error;
    if (m_attributes_error != 0) return m_attributes_error;
    // The opener may start a browser that runs for hours: it gets no input of
    // ours and no descriptor beyond the standard three.
    if (int error =
            posix_spawn_file_actions_addopen(&m_actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        error != 0)
      return error;
    if (int error = posix_spawn_file_actions_addclosefrom_np(&m_actions, STDERR_FILENO + 1);
        error != 0)
      return error;
    // It starts with the signal state of a fresh process, not with what the
    // toolkit has blocked or ignored in ours.
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (int error = posix_spawnattr_setsigmask(&m_attributes, &empty); error != 0) return error;
    if (int error = posix_spawnattr_setsigdefault(&m_attributes, &defaults); error != 0)
      return error;
    return posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  const posix_spawn_file_actions_t* actions() const { return &m_actions; }
  const posix_spawnattr_t* attributes() const { return &m_attributes; }

 private:
  posix_spawn_file_actions_t m_actions;
  posix_spawnattr_t m_attributes;
  int m_actions_error = 0;
  int m_attributes_error = 0;
};

}  // namespace

Result<void> open_with_desktop(const std::string& address) {
  if (address.empty() || address.front() == '-' || address.find('\0') != std::string::npos)
    return make_error("not an address to open: " + address);
  SpawnSetup setup;
  if (int error = setup.prepare(); error != 0) return make_error(describe(error));
  const char* program = "xdg-open";
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(address.c_str()), nullptr};
  pid_t pid = 0;
  if (int error = posix_spawnp(&pid, program, setup.actions(), setup.attributes(), argv, environ);
      error != 0)
    return make_error(describe(error));
  // Nothing waits for the opener; the main loop reaps it, so it leaves no zombie.
  g_child_watch_add(
      pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
  return {};
}

}  // namespace webshell::detail
