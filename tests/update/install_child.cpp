/*
 * Forks a child that runs the installs and reports each answer as a line through a pipe, while the
 * parent collects the lines, the wait status and the time taken. The child works on its own copy
 * of the slot, so whatever the installs change in it stays invisible to the parent; changes to
 * files do not.
 */
#include "tests/update/install_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "src/update/install.h"

namespace fs = std::filesystem;

// A last line without a newline still counts, and a final newline adds no empty line: "a\nb" and
// "a\nb\n" both give two lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

namespace {

// SIGUSR1 needs a handler, even an empty one: by default it would end the process, and if ignored
// it would interrupt nothing.
void ignore_signal(int) {}

// Sends SIGUSR1 to every thread but the calling one, so that whatever they
// wait in is interrupted.
void interrupt_other_threads() {
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task")) {
    const pid_t tid = std::stoi(task.path().filename().string());
    if (tid != gettid()) syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
  }
}

}  // namespace

ChildOutcome install_in_child(UpdateSlot& slot, int installs, std::chrono::milliseconds hold,
                              WhileWaiting while_waiting,
                              std::optional<std::string_view> trusted_keys) {
  int fds[2];
  // Close-on-exec keeps the programs started by an install from holding the pipe open, which would
  // delay the parent's end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    for (int i = 0; i < installs; ++i) {
      webshell::Result<std::string> result =
          trusted_keys ? velto_update_install(webshell::AppHandle(), slot, *trusted_keys)
                       : velto_update_install(webshell::AppHandle(), slot);
      const std::string line = (result.ok() ? "ok " + *result : "error " + result.error()) + "\n";
      // Written after each install, so that earlier answers survive if the exit timer ends the
      // child.
      if (write(fds[1], line.data(), line.size()) < 0) _exit(43);
    }
    close(fds[1]);
    if (while_waiting == WhileWaiting::InterruptThreads) {
      struct sigaction action {};
      action.sa_handler = ignore_signal;  // no SA_RESTART: every wait is cut short
      sigaction(SIGUSR1, &action, nullptr);
    }
    const auto until = std::chrono::steady_clock::now() + hold;
    while (std::chrono::steady_clock::now() < until) {
      if (while_waiting == WhileWaiting::InterruptThreads) interrupt_other_threads();
      timespec pause{0, 10'000'000};
      nanosleep(&pause, nullptr);
    }
    _exit(42);
  }
  // While the parent held its own write end, its read would never see the end of the pipe.
  close(fds[1]);
  std::string text;
  char buffer[512];
  ssize_t got = 0;
  while ((got = read(fds[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  ChildOutcome outcome;
  while (waitpid(pid, &outcome.wait_status, 0) < 0 && errno == EINTR) {
  }
  outcome.lifetime = std::chrono::steady_clock::now() - started;
  outcome.answers = lines_of(text);
  return outcome;
}

bool exited_with(int wait_status, int code) {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code;
}
