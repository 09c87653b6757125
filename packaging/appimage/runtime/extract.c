/*
 * Unpacks the squashfs image found at an offset in a file into a folder, and removes such a tree
 * again. The walk meets a directory before its contents, so each parent exists when its entries
 * are created. One buffer serves all file copies in turn. The first failure ends the walk with -1
 * and leaves what was unpacked so far in place.
 */
#define _GNU_SOURCE
#include "extract.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <squashfuse/squashfuse.h>

enum { CHUNK = 1 << 20 };

/* `buffer` must hold CHUNK bytes. On failure errno is left set for the caller's message. */
static int write_file(sqfs* fs, sqfs_inode* inode, const char* path, mode_t mode, char* buffer) {
  /* O_EXCL makes an existing file or link an error, so unpacking over an earlier tree fails at the
     first file already there. */
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 0777);
  if (fd < 0) return -1;
  sqfs_off_t size = (sqfs_off_t)inode->xtra.reg.file_size;
  for (sqfs_off_t done = 0; done < size;) {
    sqfs_off_t n = size - done < CHUNK ? size - done : CHUNK;
    /* `n` goes in as the length wanted and comes back as the length read. Stopping at 0 keeps a
       short image from looping forever. */
    if (sqfs_read_range(fs, inode, done, &n, buffer) != SQFS_OK || n <= 0) {
      close(fd);
      errno = EIO;
      return -1;
    }
    /* write() may take only part of the chunk, so the rest is offered again. */
    for (sqfs_off_t written = 0; written < n;) {
      ssize_t w = write(fd, buffer + written, (size_t)(n - written));
      if (w < 0) {
        if (errno == EINTR) continue;
        close(fd);
        return -1;
      }
      written += w;
    }
    done += n;
  }
  /* The mode again: open() applied the umask to it. */
  if (fchmod(fd, mode & 07777 & ~(mode_t)(S_ISUID | S_ISGID)) != 0 || close(fd) != 0) return -1;
  return 0;
}

int extract_image(const char* image_path, uint64_t offset, const char* target, FILE* listing) {
  sqfs fs;
  if (sqfs_open_image(&fs, image_path, (size_t)offset) != SQFS_OK) return -1;
  if (mkdir(target, 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "cannot create %s: %s\n", target, strerror(errno));
    int fd = fs.fd;
    sqfs_destroy(&fs);
    close(fd);
    return -1;
  }
  char* buffer = malloc(CHUNK);
  if (!buffer) abort();
  sqfs_traverse walk;
  int result = 0;
  if (sqfs_traverse_open(&walk, &fs, sqfs_inode_root(&fs)) != SQFS_OK) {
    fprintf(stderr, "cannot read the image's root directory\n");
    result = -1;
    goto done;
  }
  sqfs_err error = SQFS_OK;
  while (result == 0 && sqfs_traverse_next(&walk, &error)) {
    /* The walk also reports the end of each directory, which was already created on entry. */
    if (walk.dir_end) continue;
    char path[PATH_MAX];
    /* snprintf returns the length it needed, so a result of at least the buffer size means the
       path was cut. */
    if (snprintf(path, sizeof path, "%s/%s", target, walk.path) >= (int)sizeof path) {
      fprintf(stderr, "path too long: %s\n", walk.path);
      result = -1;
      break;
    }
    sqfs_inode inode;
    if (sqfs_inode_get(&fs, &inode, sqfs_dentry_inode(&walk.entry)) != SQFS_OK) {
      fprintf(stderr, "cannot read the entry of %s\n", walk.path);
      result = -1;
      break;
    }
    /* Listed before it is created, so the listing can name an entry that then fails or is of a
       skipped type. */
    if (listing) fprintf(listing, "%s\n", path);
    mode_t mode = inode.base.mode & 07777;
    int status = 0;
    switch (inode.base.inode_type) {
      case SQUASHFS_DIR_TYPE:
      case SQUASHFS_LDIR_TYPE:
        /* Owner may always write, so the tree can be filled and later removed. */
        status = mkdir(path, mode | S_IRWXU);
        /* An existing directory is accepted, and keeps the mode it has. */
        if (status != 0 && errno == EEXIST) status = 0;
        break;
      case SQUASHFS_REG_TYPE:
      case SQUASHFS_LREG_TYPE:
        status = write_file(&fs, &inode, path, mode, buffer);
        break;
      case SQUASHFS_SYMLINK_TYPE:
      case SQUASHFS_LSYMLINK_TYPE: {
        char link[PATH_MAX];
        size_t size = sizeof link;
        /* A size equal to the buffer is refused too, as the terminating null needs a byte. */
        if (inode.xtra.symlink_size >= sizeof link ||
            sqfs_readlink(&fs, &inode, link, &size) != SQFS_OK) {
          errno = EIO;
          status = -1;
        } else {
          status = symlink(link, path);
        }
        break;
      }
      default:
        /* Devices, pipes and sockets have no place in an application image. */
        break;
    }
    if (status != 0) {
      fprintf(stderr, "cannot unpack %s: %s\n", path, strerror(errno));
      result = -1;
    }
  }
  /* The walk returns false both at its end and on a read error; only `error` tells them apart. */
  if (result == 0 && error != SQFS_OK) {
    fprintf(stderr, "cannot read the image's directories\n");
    result = -1;
  }
  sqfs_traverse_close(&walk);
/* Reached directly when the walk could not be opened, so closing the walk stays above this label. */
done:
  free(buffer);
  /* The reader leaves its descriptor open; the program started next must not inherit it. */
  int fd = fs.fd;
  sqfs_destroy(&fs);
  close(fd);
  return result;
}

static int remove_entry(const char* path, const struct stat* status, int kind, struct FTW* walk) {
  (void)status;
  (void)walk;
  /* FTW_DP marks a directory whose contents have been visited, so rmdir finds it empty. An entry
     already gone counts as removed. */
  return (kind == FTW_DP ? rmdir(path) : unlink(path)) == 0 || errno == ENOENT ? 0 : -1;
}

int remove_tree(const char* path) {
  /* FTW_DEPTH visits contents before their directory, FTW_PHYS removes links rather than following
     them, and FTW_MOUNT stays on one file system. */
  return nftw(path, remove_entry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) == 0 ? 0 : -1;
}
