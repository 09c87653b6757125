#pragma once
#include <stdint.h>
#include <stdio.h>

/* Unpacks the file system image at `offset` of `image_path` into `target` (created when missing);
 * prints each path to `listing` when it is not NULL. Returns 0, or -1 after saying what failed. */
int extract_image(const char* image_path, uint64_t offset, const char* target, FILE* listing);

/* Removes a directory and everything below it, never following a symbolic link. 0 or -1. */
int remove_tree(const char* path);
