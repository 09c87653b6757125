#pragma once
#include <stdbool.h>
#include <stddef.h>

/* The oldest GNU C library the image's program and bundled libraries can load with, as "2.35", is
 * written by the packaging step into the runtime's .glibc_needed section (NUL-padded); it stays
 * empty in a runtime that no image was built around. */
enum { GLIBC_NEEDED_SIZE = 16 };

/* The release of the host's GNU C library, as the host's loader would load it, in `out` ("2.31");
 * "" when this system has no such loader at all. False when it cannot be told. */
bool host_glibc_version(char* out, size_t size);

/* Negative, zero or positive as release a is older than, the same as or newer than b. */
int compare_glibc_versions(const char* a, const char* b);

/* When the host's C library is older than the image needs: the message that says so, in words, and
 * true. False when the image can run here or the host's version cannot be told. */
bool glibc_too_old(char* message, size_t size);
