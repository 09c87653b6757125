#include "webshell/host/child_process.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "webshell/host/host_environment.h"
#include "webshell/host/os_error.h"

namespace webshell {

namespace {

// Owns the spawn attributes and file actions for one start.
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
  int prepare(ChildStdio stdio) {
    if (m_actions_error != 0) return m_actions_error;
    if (m_attributes_error != 0) return m_attributes_error;
    // Started by a launcher that moved us into its own directory, a host program starts where
    // the user started us instead: the launcher's directory goes away when we end.
    if (m_directory) {
      if (int error = posix_spawn_file_actions_addchdir_np(&m_actions, m_directory->c_str());
          error != 0)
        return error;
    }
    if (stdio.in == Stdio::Null) {
      if (int error =
              posix_spawn_file_actions_addopen(&m_actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
          error != 0)
        return error;
    }
    // A child may outlive us (an installer, a browser): it gets no descriptor of
    // ours beyond the standard three, whatever the toolkit left inheritable.
    if (int error = posix_spawn_file_actions_addclosefrom_np(&m_actions, STDERR_FILENO + 1);
        error != 0)
      return error;
    if (stdio.out == Stdio::Null) {
      if (int error = null_device_on(STDOUT_FILENO); error != 0) return error;
    } else if (stdio.out == Stdio::File) {
      if (int error =
              posix_spawn_file_actions_addopen(&m_actions, STDOUT_FILENO, stdio.out_file.c_str(),
                                               O_WRONLY | O_CREAT | O_TRUNC, 0600);
          error != 0)
        return error;
    }
    if (stdio.err == Stdio::Null) {
      if (int error = null_device_on(STDERR_FILENO); error != 0) return error;
    }
    // A child program starts with the signal state of a fresh process, not
    // with whatever the toolkit has blocked or ignored in ours.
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
  int null_device_on(int fd) {
    return posix_spawn_file_actions_addopen(&m_actions, fd, "/dev/null", O_WRONLY, 0);
  }

  std::optional<std::string> m_directory = host_working_directory();
  posix_spawn_file_actions_t m_actions;
  posix_spawnattr_t m_attributes;
  int m_actions_error = 0;
  int m_attributes_error = 0;
};

bool holds_nul(const std::string& text) {
  return text.find('\0') != std::string::npos;
}

void reap_finished_child(GPid pid, gint /*wait_status*/, gpointer /*user_data*/) {
  g_spawn_close_pid(pid);
}

}  // namespace

Result<pid_t> spawn_process(const std::string& program, const std::vector<std::string>& args,
                            ChildStdio stdio, const std::vector<std::string>& added) {
  // An argument vector is a list of C strings; a NUL inside one would silently
  // cut it short, so such a start is refused before anything runs.
  bool nul = holds_nul(program) || holds_nul(stdio.out_file);
  for (const std::string& arg : args) nul = nul || holds_nul(arg);
  for (const std::string& entry : added) nul = nul || holds_nul(entry);
  if (nul) return make_error("nul byte found in provided data");

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (int error = setup.prepare(stdio); error != 0) return make_error(describe_os_error(error));

  // Host programs get the user's environment, not the one a launcher set up for us.
  HostEnvironment environment(added);
  pid_t pid = 0;
  // glibc reports a failed exec (missing program, no permission) through the
  // return value, so every start failure is seen here.
  int error = posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(),
                           environment.envp());
  if (error != 0) return make_error(describe_os_error(error));
  return pid;
}

Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& args,
                         ChildStdio stdio) {
  pid_t pid = TRY(spawn_process(program, args, stdio));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return make_error(describe_os_error(errno));
  }
  return status;
}

Result<int> run_and_wait_within(const std::string& program, const std::vector<std::string>& args,
                                ChildStdio stdio, std::chrono::milliseconds limit) {
  pid_t pid = TRY(spawn_process(program, args, stdio));
  const gint64 deadline = g_get_monotonic_time() + limit.count() * 1000;
  // Short programs answer in a few milliseconds: look often at first, then less.
  gulong pause_us = 500;
  int status = 0;
  for (;;) {
    pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) return status;
    if (ended < 0 && errno != EINTR) return make_error(describe_os_error(errno));
    if (g_get_monotonic_time() >= deadline) break;
    g_usleep(pause_us);
    pause_us = std::min<gulong>(pause_us * 2, 20000);
  }
  ::kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return make_error("did not end within " + std::to_string(limit.count()) + " ms");
}

Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                            ChildStdio stdio, const std::vector<std::string>& added) {
  pid_t pid = TRY(spawn_process(program, args, stdio, added));
  // The main loop collects the exit status, so the finished child leaves no
  // zombie and no handler of ours touches SIGCHLD.
  g_child_watch_add(pid, reap_finished_child, nullptr);
  return {};
}

}  // namespace webshell
