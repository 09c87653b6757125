/*
 * Keeps process-wide counters for the FUSE operations, read sizes and decompressed blocks, and
 * prints them as a table. fuse_stats_init must run first, since it reads the switch that the other
 * functions test. An operation is bracketed by fuse_stats_begin and fuse_stats_end, and
 * decompression is timed by swapping a reader's decompressor for a counting one. Serving threads
 * update the counters at the same time, so updates are relaxed atomics with no lock.
 */
#define _GNU_SOURCE
#include "fuse_stats.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <squashfuse/fs.h>

static int enabled;
static uint64_t mounted_at;

/* Indexed by enum fuse_stat_op. Times are in nanoseconds; last is the end of the latest operation,
   measured from mounted_at. */
static struct { uint64_t count, nanoseconds, longest, last; } ops[FUSE_STAT_OPS];

static struct { uint64_t requested, returned, smallest, largest; } reads;

static struct { uint64_t blocks, in, out, nanoseconds; } decompressed;

/* Same order as enum fuse_stat_op, because the table is printed by index. */
static const char* const names[FUSE_STAT_OPS] = {
    "lookup",  "forget",  "getattr", "readlink",   "open",   "read",
    "release", "opendir", "readdir", "releasedir", "statfs", "xattr",
};

static uint64_t now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

/* Raises *into to value unless it is already as large. A failed exchange reloads seen: with 5
   stored and value 9, if another thread stores 12 first, seen becomes 12 and the loop ends. */
static void add_max(uint64_t* into, uint64_t value) {
  uint64_t seen = __atomic_load_n(into, __ATOMIC_RELAXED);
  while (value > seen &&
         !__atomic_compare_exchange_n(into, &seen, value, 1, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}

void fuse_stats_init(void) {
  const char* setting = getenv("APPIMAGE_FUSE_STATS");
  enabled = setting && setting[0];
  mounted_at = now();
  /* Starts at the top of the range so that the first request lowers it. */
  reads.smallest = UINT64_MAX;
}

int fuse_stats_enabled(void) {
  return enabled;
}

uint64_t fuse_stats_begin(void) {
  return enabled ? now() : 0;
}

void fuse_stats_end(enum fuse_stat_op op, uint64_t started) {
  /* A start of 0 means the counters were off when the operation began. */
  if (!started) return;
  uint64_t ended = now();
  __atomic_fetch_add(&ops[op].count, 1, __ATOMIC_RELAXED);
  __atomic_fetch_add(&ops[op].nanoseconds, ended - started, __ATOMIC_RELAXED);
  add_max(&ops[op].longest, ended - started);
  add_max(&ops[op].last, ended - mounted_at);
}

void fuse_stats_read(size_t requested, size_t returned) {
  if (!enabled) return;
  __atomic_fetch_add(&reads.requested, requested, __ATOMIC_RELAXED);
  __atomic_fetch_add(&reads.returned, returned, __ATOMIC_RELAXED);
  add_max(&reads.largest, requested);
  uint64_t seen = __atomic_load_n(&reads.smallest, __ATOMIC_RELAXED);
  while (requested < seen && !__atomic_compare_exchange_n(&reads.smallest, &seen, requested, 1,
                                                          __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}

void fuse_stats_decompressed(size_t in, size_t out, uint64_t nanoseconds) {
  if (!enabled) return;
  __atomic_fetch_add(&decompressed.blocks, 1, __ATOMIC_RELAXED);
  __atomic_fetch_add(&decompressed.in, in, __ATOMIC_RELAXED);
  __atomic_fetch_add(&decompressed.out, out, __ATOMIC_RELAXED);
  __atomic_fetch_add(&decompressed.nanoseconds, nanoseconds, __ATOMIC_RELAXED);
}

/* Straight to the descriptor: the loop's threads, cancelled at its end, may have left the standard
 * error stream locked. */
void fuse_stats_print(void) {
  /* Plain reads are enough here because unmount_image joins the serving loop first. */
  if (!enabled) return;
  dprintf(STDERR_FILENO, "%-18s %8s %10s %9s %12s\n", "FUSE operation", "count", "total ms",
          "max ms", "last at ms");
  for (int i = 0; i < FUSE_STAT_OPS; i++) {
    /* Operations that never ran get no row. */
    if (!ops[i].count) continue;
    dprintf(STDERR_FILENO, "%-18s %8llu %10.1f %9.2f %12.1f\n", names[i],
            (unsigned long long)ops[i].count, ops[i].nanoseconds / 1e6, ops[i].longest / 1e6,
            ops[i].last / 1e6);
  }
  if (ops[FUSE_STAT_READ].count)
    dprintf(STDERR_FILENO, "read: %.1f MB asked, %.1f MB given, %llu to %llu bytes a request\n",
            reads.requested / 1e6, reads.returned / 1e6, (unsigned long long)reads.smallest,
            (unsigned long long)reads.largest);
  dprintf(STDERR_FILENO, "decompressed: %llu blocks, %.1f MB into %.1f MB, %.1f ms\n",
          (unsigned long long)decompressed.blocks, decompressed.in / 1e6, decompressed.out / 1e6,
          decompressed.nanoseconds / 1e6);
}

static sqfs_decompressor original_decompressor;

static sqfs_err counted_decompressor(void* in, size_t in_size, void* out, size_t* out_size) {
  uint64_t started = now();
  sqfs_err error = original_decompressor(in, in_size, out, out_size);
  /* out_size is read after the call, when it holds the length produced rather than the room in the
     buffer. */
  fuse_stats_decompressed(in_size, *out_size, now() - started);
  return error;
}

/* Call once for each reader, after fuse_stats_init. A second call on the same reader would save
   the wrapper as the original, and it would then call itself without end. */
void fuse_stats_count_decompression(sqfs* fs) {
  if (!enabled || !fs->decompressor) return;
  original_decompressor = fs->decompressor;
  fs->decompressor = counted_decompressor;
}
