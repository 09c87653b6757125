#include "webshell/host/sandbox.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "webshell/host/os_error.h"

extern char** environ;

namespace webshell::detail {

namespace {

// Where this system's engine starts bubblewrap and, inside it, the bus proxy of
// the sandboxed processes: paths fixed when the engine was built, not looked up
// on PATH. The engine ends the program when either fails to start.
constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kBusProxy = "/usr/bin/xdg-dbus-proxy";

// The namespaces and mounts the engine asks of bubblewrap for a web process, with the
// application's own directories bound as the engine binds them, around the bus proxy, which must
// start in there too.
std::vector<const char*> trial_arguments(const std::vector<std::string>& paths) {
  std::vector<const char*> argv = {kBubblewrap,
                                   "--unshare-uts",
                                   "--unshare-pid",
                                   "--unshare-net",
                                   "--unshare-ipc",
                                   "--die-with-parent",
                                   "--ro-bind",
                                   "/",
                                   "/"};
  for (const auto& path : paths) argv.insert(argv.end(), {"--ro-bind", path.c_str(), path.c_str()});
  argv.insert(argv.end(),
              {"--proc", "/proc", "--dev", "/dev", "--", kBusProxy, "--version", nullptr});
  return argv;
}

// The engine refuses the root and what lies in the kernel's own file systems, and ignores a path
// that does not exist; a relative one would name another place in the sandbox.
bool bindable(const std::string& path) {
  if (!path.starts_with('/') || path.find_first_not_of('/') == std::string::npos) return false;
  for (const char* refused : {"/proc", "/sys", "/dev"}) {
    std::string_view prefix(refused);
    if (path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/'))
      return false;
  }
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The first line of what the trial wrote, without the program's name before it.
std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (line.starts_with("bwrap: ")) line.erase(0, 7);
  return line;
}

// The engine binds the compositor's socket into the sandbox as the runtime
// directory joined with WAYLAND_DISPLAY; a display named by a full path is then
// missing inside, and the engine ends the whole program when its web process
// cannot open it.
std::optional<std::string> display_out_of_reach() {
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gdk_display_get_default();
  const char* name = g_getenv("WAYLAND_DISPLAY");
  if (display && GDK_IS_WAYLAND_DISPLAY(display) && name && std::strchr(name, '/'))
    return "the Wayland display is named by a path (WAYLAND_DISPLAY=" + std::string(name) +
           "), which the engine's sandbox does not reach";
#endif
  return std::nullopt;
}

}  // namespace

SandboxProbe SandboxProbe::start(bool wanted, const std::vector<std::string>& read_only_paths) {
  SandboxProbe probe;
  probe.m_wanted = wanted;
  if (!wanted) return probe;
  for (const auto& path : read_only_paths)
    if (bindable(path)) probe.m_paths.push_back(path);
  // Inside a Flatpak the engine sandboxes through Flatpak's own service.
  if (::access("/.flatpak-info", F_OK) == 0) return probe;

  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    probe.m_failure = "cannot try bubblewrap: " + describe_os_error(errno);
    return probe;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
  auto argv = trial_arguments(probe.m_paths);
  int error = posix_spawn(&probe.m_pid, kBubblewrap, &actions, nullptr,
                          const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  if (error != 0) {
    ::close(pipe[0]);
    probe.m_pid = -1;
    probe.m_failure = "bubblewrap cannot be started (" + std::string(kBubblewrap) +
                      "): " + describe_os_error(error);
    return probe;
  }
  probe.m_stderr = pipe[0];
  return probe;
}

SandboxProbe::SandboxProbe(SandboxProbe&& other) noexcept
    : m_wanted(other.m_wanted),
      m_paths(std::move(other.m_paths)),
      m_failure(std::move(other.m_failure)),
      m_pid(std::exchange(other.m_pid, -1)),
      m_stderr(std::exchange(other.m_stderr, -1)) {}

SandboxProbe::~SandboxProbe() {
  finish();
}

std::optional<std::string> SandboxProbe::finish() {
  if (m_failure) return m_failure;
  if (m_pid < 0) return std::nullopt;
  std::string output;
  char buffer[512];
  for (;;) {
    ssize_t n = ::read(m_stderr, buffer, sizeof buffer);
    if (n > 0) {
      if (output.size() < 4096) output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(std::exchange(m_stderr, -1));
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(m_pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  m_pid = -1;
  if (waited < 0) {
    m_failure = "cannot learn how the trial of bubblewrap ended: " + describe_os_error(errno);
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cause = first_line(output);
    if (cause.empty())
      cause = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                : "ended by signal " + std::to_string(WTERMSIG(status));
    m_failure = "bubblewrap cannot make a sandbox on this system: " + cause;
  }
  return m_failure;
}

void SandboxProbe::apply(WebKitWebContext* context) {
  std::optional<std::string> reason;
  if (!m_wanted)
    reason = "the application's configuration turns it off";
  else
    reason = finish();
  if (!reason) reason = display_out_of_reach();
  if (reason) {
    std::fprintf(stderr, "web content runs without the engine's sandbox: %s\n", reason->c_str());
    return;
  }
  for (const auto& path : m_paths)
    webkit_web_context_add_path_to_sandbox(context, path.c_str(), TRUE);
  webkit_web_context_set_sandbox_enabled(context, TRUE);
}

}  // namespace webshell::detail
