#define _GNU_SOURCE
#include "libc_check.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

/* Where every distribution's programs look for the loader (their PT_INTERP): a fixed part of the
 * architecture's ABI. The C library it loads lies beside the file the path leads to. */
#if defined(__x86_64__)
static const char loader_path[] = "/lib64/ld-linux-x86-64.so.2";
#elif defined(__aarch64__)
static const char loader_path[] = "/lib/ld-linux-aarch64.so.1";
#else
#error "no loader path known for this architecture"
#endif

__attribute__((section(".glibc_needed"), used,
               aligned(16))) static const char glibc_needed[GLIBC_NEEDED_SIZE] = {0};

/* The compiler sees only the zeros of the initializer; the file holds what was written in place
 * after linking. */
static const char* opaque(const char* p) {
  __asm__("" : "+r"(p));
  return p;
}

/* The version after "release version " in the banner the library prints when run, "GNU C Library
 * (...) stable release version 2.31.": found in its read-only data without running it, which a
 * runtime built with another C library could not do safely. */
static bool banner_version(const char* data, size_t length, char* out, size_t size) {
  static const char library[] = "GNU C Library ";
  static const char release[] = "release version ";
  for (const char* at = data;
       (at = memmem(at, length - (size_t)(at - data), library, sizeof library - 1)); at++) {
    size_t left = length - (size_t)(at - data);
    const char* end = memchr(at, '\n', left < 256 ? left : 256);
    if (!end) continue;
    const char* version = memmem(at, (size_t)(end - at), release, sizeof release - 1);
    if (!version) continue;
    version += sizeof release - 1;
    size_t n = 0;
    while (version + n < end && n + 1 < size &&
           ((version[n] >= '0' && version[n] <= '9') || version[n] == '.'))
      n++;
    while (n > 0 && version[n - 1] == '.') n--;
    if (n == 0 || version[0] < '0' || version[0] > '9') continue;
    memcpy(out, version, n);
    out[n] = '\0';
    return true;
  }
  return false;
}

/* The part of the mapped library that holds its read-only data (.rodata), where the banner is;
 * the whole file when its section headers do not say. */
static void read_only_data(const unsigned char* data, size_t length, size_t* start, size_t* end) {
  *start = 0;
  *end = length;
  Elf64_Ehdr header;
  if (length < sizeof header) return;
  memcpy(&header, data, sizeof header);
  if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum ||
      header.e_shoff > length || (length - header.e_shoff) / sizeof(Elf64_Shdr) < header.e_shnum)
    return;
  Elf64_Shdr names;
  memcpy(&names, data + header.e_shoff + header.e_shstrndx * sizeof names, sizeof names);
  if (names.sh_offset > length || names.sh_size > length - names.sh_offset) return;
  for (unsigned i = 0; i < header.e_shnum; i++) {
    Elf64_Shdr section;
    memcpy(&section, data + header.e_shoff + i * sizeof section, sizeof section);
    if (section.sh_name >= names.sh_size || section.sh_offset > length ||
        section.sh_size > length - section.sh_offset)
      continue;
    const char* name = (const char*)data + names.sh_offset + section.sh_name;
    size_t room = names.sh_size - section.sh_name;
    if (strnlen(name, room) < room && strcmp(name, ".rodata") == 0) {
      *start = section.sh_offset;
      *end = section.sh_offset + section.sh_size;
      return;
    }
  }
}

bool host_glibc_version(char* out, size_t size) {
  char loader[PATH_MAX];
  if (!realpath(loader_path, loader)) {
    if (errno != ENOENT) return false;
    /* No loader where every program of this architecture expects it: no GNU C library. */
    if (size) out[0] = '\0';
    return true;
  }
  char* slash = strrchr(loader, '/');
  if (!slash) return false;
  char library[PATH_MAX];
  if (snprintf(library, sizeof library, "%.*s/libc.so.6", (int)(slash - loader), loader) >=
      (int)sizeof library)
    return false;
  int fd = open(library, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  void* data = MAP_FAILED;
  if (fstat(fd, &st) == 0 && st.st_size > 0)
    data = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (data == MAP_FAILED) return false;
  size_t start = 0, end = 0;
  read_only_data(data, (size_t)st.st_size, &start, &end);
  bool found = banner_version((const char*)data + start, end - start, out, size) ||
               banner_version(data, (size_t)st.st_size, out, size);
  munmap(data, (size_t)st.st_size);
  return found;
}

int compare_glibc_versions(const char* a, const char* b) {
  while (*a || *b) {
    char* a_end;
    char* b_end;
    long x = strtol(a, &a_end, 10);
    long y = strtol(b, &b_end, 10);
    if (x != y) return x < y ? -1 : 1;
    a = *a_end == '.' ? a_end + 1 : a_end;
    b = *b_end == '.' ? b_end + 1 : b_end;
    if (a == a_end && b == b_end) break;
  }
  return 0;
}

bool glibc_too_old(char* message, size_t size) {
  const char* needed = opaque(glibc_needed);
  size_t length = strnlen(needed, GLIBC_NEEDED_SIZE);
  if (length == 0 || length == GLIBC_NEEDED_SIZE) return false;
  char host[32];
  if (!host_glibc_version(host, sizeof host)) return false;
  if (host[0] && compare_glibc_versions(host, needed) >= 0) return false;
  snprintf(message, size,
           "This application needs the GNU C library %s or later; this system has %s. "
           "Update the system to a newer release to run it.",
           needed, host[0] ? host : "none");
  return true;
}
