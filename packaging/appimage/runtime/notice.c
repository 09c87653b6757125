#define _GNU_SOURCE
#include "notice.h"

#include <errno.h>
#include <spawn.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static const char* nonempty_env(const char* name) {
  const char* value = getenv(name);
  return value && value[0] ? value : NULL;
}

/* Runs a dialog program from PATH; true when it could be started and ended normally. */
static bool show(char* const argv[]) {
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], NULL, NULL, argv, environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  /* zenity and kdialog end with 0 or 1 (closed); a missing display or library gives more. */
  return WIFEXITED(status) && WEXITSTATUS(status) <= 1;
}

void notify_user(const char* title, const char* message) {
  fprintf(stderr, "%s\n", message);
  if (isatty(STDERR_FILENO)) return;
  if (!nonempty_env("DISPLAY") && !nonempty_env("WAYLAND_DISPLAY")) return;
  char* zenity[] = {"zenity",     "--error", "--no-markup",  "--title",
                    (char*)title, "--text",  (char*)message, NULL};
  char* kdialog[] = {"kdialog", "--title", (char*)title, "--error", (char*)message, NULL};
  char* xmessage[] = {"xmessage", "-center", "-title", (char*)title, (char*)message, NULL};
  if (show(zenity) || show(kdialog)) return;
  if (nonempty_env("DISPLAY")) show(xmessage);
}
