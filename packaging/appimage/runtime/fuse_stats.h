#pragma once
/* Counts and times of the FUSE operations the runtime answers, and of the blocks it decompresses,
 * for finding where a start through the mount spends its time. Off unless APPIMAGE_FUSE_STATS is
 * set when the image starts; then the table goes to standard error when the mount ends. */
#include <stddef.h>
#include <stdint.h>

enum fuse_stat_op {
  FUSE_STAT_LOOKUP,
  FUSE_STAT_FORGET,
  FUSE_STAT_GETATTR,
  FUSE_STAT_READLINK,
  FUSE_STAT_OPEN,
  FUSE_STAT_READ,
  FUSE_STAT_RELEASE,
  FUSE_STAT_OPENDIR,
  FUSE_STAT_READDIR,
  FUSE_STAT_RELEASEDIR,
  FUSE_STAT_STATFS,
  FUSE_STAT_XATTR,
  FUSE_STAT_OPS
};

void fuse_stats_init(void);
/* A start time for fuse_stats_end; 0 when the counters are off. */
uint64_t fuse_stats_begin(void);
void fuse_stats_end(enum fuse_stat_op op, uint64_t started);
void fuse_stats_read(size_t requested, size_t returned);
void fuse_stats_decompressed(size_t in, size_t out, uint64_t nanoseconds);
int fuse_stats_enabled(void);
void fuse_stats_print(void);
/* Counts what this reader of the image decompresses (all readers share one compression). */
struct sqfs;
void fuse_stats_count_decompression(struct sqfs* fs);
