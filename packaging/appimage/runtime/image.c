/*
 * Checks that a file is a 64-bit little-endian ELF with the type 2 image mark, then computes where
 * its section header table ends and confirms that a squashfs image starts there.
 */
#define _GNU_SOURCE
#include "image.h"

#include <elf.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

const char* image_offset(const char* path, uint64_t* offset) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot be opened";
  Elf64_Ehdr header;
  ssize_t got = pread(fd, &header, sizeof header, 0);
  unsigned char magic[4] = {0};
  const char* problem = NULL;
  if (got != (ssize_t)sizeof header || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
    problem = "not a 64-bit little-endian ELF file";
  } else if (header.e_ident[8] != 'A' || header.e_ident[9] != 'I' || header.e_ident[10] != 2) {
    problem = "not an application image (type 2)";
  } else {
    *offset = header.e_shoff + (uint64_t)header.e_shentsize * header.e_shnum;
    if (pread(fd, magic, sizeof magic, (off_t)*offset) != (ssize_t)sizeof magic ||
        memcmp(magic, "hsqs", 4) != 0)
      problem = "no file system image after the ELF part";
  }
  close(fd);
  return problem;
}
