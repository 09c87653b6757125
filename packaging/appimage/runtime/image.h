#pragma once
#include <stdint.h>

/* Reads the ELF header of the image file and gives the offset of the file system image that
 * follows the ELF part (the end of its section header table). Returns NULL, or what is wrong. */
const char* image_offset(const char* path, uint64_t* offset);
