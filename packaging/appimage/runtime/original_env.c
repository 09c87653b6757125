/*
 * Saves a variable's original value in the environment itself, so the record passes to child
 * processes. Call it before changing the variable.
 */
#define _GNU_SOURCE
#include "original_env.h"

#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static bool listed(const char* list, const char* name) {
  size_t length = strlen(name);
  for (const char* p = list; *p;) {
    const char* end = strchr(p, ':');
    size_t n = end ? (size_t)(end - p) : strlen(p);
    /* Comparing lengths first keeps APP from matching APPDIR. */
    if (n == length && strncmp(p, name, n) == 0) return true;
    if (!end) break;
    p = end + 1;
  }
  return false;
}

void record_original_env(const char* name) {
  const char* list = getenv("ORIGINAL_ENV_NAMES");
  /* A second call would otherwise save the runtime's own value, as when a failed mount falls back
     to extraction. */
  if (list && listed(list, name)) return;
  const char* value = getenv(name);
  /* An unset variable is only listed, which distinguishes it from an empty one. */
  if (value) {
    char* saved = NULL;
    if (asprintf(&saved, "ORIGINAL_ENV_%s", name) < 0) abort();
    setenv(saved, value, 1);
    free(saved);
  }
  char* names = NULL;
  if (asprintf(&names, "%s%s%s", list ? list : "", list && *list ? ":" : "", name) < 0) abort();
  setenv("ORIGINAL_ENV_NAMES", names, 1);
  free(names);
}
