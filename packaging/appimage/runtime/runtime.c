/* The program at the head of an application image: an ELF file with the bytes 'A', 'I', 2 at offset
 * 8 and a squashfs image appended right after its section header table.
 *
 * It mounts the image through FUSE at a private mount point, starts AppRun from it with APPIMAGE,
 * APPDIR, ARGV0 and OWD set, and unmounts once AppRun has ended. When FUSE cannot be used (no
 * /dev/fuse, fusermount3 missing or refusing) or APPIMAGE_EXTRACT_AND_RUN=1 is set, it extracts the
 * image into a private temporary directory instead, runs from there and removes it afterwards.
 * The exit status is AppRun's. Where the host's C library is older than the image's program needs,
 * it says so and ends instead. */

#define _GNU_SOURCE
#define FUSE_USE_VERSION 32

#include <dirent.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "extract.h"
#include "fuse_stats.h"
#include "image.h"
#include "libc_check.h"
#include "notice.h"
#include "original_env.h"
#include "signature.h"

#include <squashfuse/ll.h>

extern char** environ;

static const char* program_name = "appimage";

static void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(stderr, "%s: ", program_name);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
}

static void usage(FILE* out) {
  fprintf(out,
          "Usage: %s [--appimage-OPTION | ARGUMENT...]\n"
          "Without an --appimage option the application starts; its arguments are passed on.\n"
          "  --appimage-help       show this text\n"
          "  --appimage-offset     print the offset of the embedded file system image\n"
          "  --appimage-extract    unpack the image into ./squashfs-root\n"
          "  --appimage-signature  print the image's signature\n"
          "Environment: APPIMAGE_EXTRACT_AND_RUN=1 runs from a temporary copy instead of a FUSE\n"
          "mount (it is also used when FUSE is not available); TMPDIR chooses where that goes.\n"
          "APPIMAGE_FUSE_STATS=1 prints what the mount answered, and how fast, when it ends.\n",
          program_name);
}

/* The temporary directory the user chose, else /tmp. */
static const char* temporary_root(void) {
  const char* dir = getenv("TMPDIR");
  return dir && dir[0] == '/' ? dir : "/tmp";
}

/* --- running AppRun -------------------------------------------------------------------------- */

static volatile sig_atomic_t child_pid = 0;

/* Signals that would end us are passed on to AppRun, so the program can end in order and we can
 * clean up after it. */
static void forward_signal(int signal_number) {
  if (child_pid > 0) kill(child_pid, signal_number);
}

static void forward_signals(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = forward_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  for (size_t i = 0; i < sizeof signals / sizeof signals[0]; i++)
    sigaction(signals[i], &action, NULL);
}

/* Sets the variables AppRun gets. Before any thread of ours starts: libfuse's threads read the
 * environment as they start, and a change of it meanwhile can pull it from under them. */
static void set_apprun_environment(const char* appdir, const char* image_path, const char* argv0) {
  char owd[PATH_MAX];
  if (!getcwd(owd, sizeof owd)) owd[0] = '\0';
  record_original_env("APPIMAGE");
  record_original_env("APPDIR");
  record_original_env("ARGV0");
  record_original_env("OWD");
  setenv("APPIMAGE", image_path, 1);
  setenv("APPDIR", appdir, 1);
  setenv("ARGV0", argv0, 1);
  if (owd[0])
    setenv("OWD", owd, 1);
  else
    unsetenv("OWD");
}

/* Starts AppRun from APPDIR; returns its exit status (128 + signal when a signal ended it), or 127
 * when it could not be started. */
static int run_apprun(const char* appdir, int argc, char** argv) {
  char apprun[PATH_MAX];
  if (snprintf(apprun, sizeof apprun, "%s/AppRun", appdir) >= (int)sizeof apprun) {
    fail("path too long: %s", appdir);
    return 127;
  }
  char** child_argv = calloc((size_t)argc + 1, sizeof(char*));
  if (!child_argv) abort();
  child_argv[0] = apprun;
  for (int i = 1; i < argc; i++) child_argv[i] = argv[i];

  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGHUP);
  sigaddset(&blocked, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int error = posix_spawn(&pid, apprun, NULL, &attributes, child_argv, environ);
  posix_spawnattr_destroy(&attributes);
  free(child_argv);
  if (error != 0) {
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
    fail("cannot start %s: %s", apprun, strerror(error));
    return 127;
  }
  child_pid = pid;
  forward_signals();
  pthread_sigmask(SIG_SETMASK, &previous, NULL);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      fail("waiting for AppRun: %s", strerror(errno));
      return 127;
    }
  }
  child_pid = 0;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 127;
}

/* --- FUSE ------------------------------------------------------------------------------------- */

/* The squashfs reader keeps caches without locks of its own. File data, where nearly all of the
 * time goes, is read through a small pool of readers (each with its own file descriptor and
 * caches), so the threads of the FUSE loop decompress blocks in parallel; everything else
 * (lookups, attributes, directories) takes turns in the shared reader, which owns the inode
 * numbering. The loop's threads come and go, so the readers belong to the pool, not to them. */
enum { DATA_READERS = 8 };
static pthread_mutex_t reader_lock = PTHREAD_MUTEX_INITIALIZER;
static struct {
  pthread_mutex_t lock;
  sqfs fs;
  bool open;
} data_readers[DATA_READERS];

#define LOCKED(kind, call)                 \
  do {                                     \
    uint64_t started = fuse_stats_begin(); \
    pthread_mutex_lock(&reader_lock);      \
    call;                                  \
    pthread_mutex_unlock(&reader_lock);    \
    fuse_stats_end(kind, started);         \
  } while (0)

static void init_data_readers(void) {
  for (int i = 0; i < DATA_READERS; i++) {
    pthread_mutex_init(&data_readers[i].lock, NULL);
    data_readers[i].open = false;
  }
}

static void close_data_readers(void) {
  for (int i = 0; i < DATA_READERS; i++) {
    if (data_readers[i].open) {
      int fd = data_readers[i].fs.fd;
      sqfs_destroy(&data_readers[i].fs);
      close(fd);
    }
    data_readers[i].open = false;
  }
}

/* A reader that no other thread is using, locked; -1 when that one could not be opened. */
static int take_data_reader(void) {
  static unsigned next;
  unsigned first = __atomic_fetch_add(&next, 1, __ATOMIC_RELAXED);
  int chosen = -1;
  for (int i = 0; i < DATA_READERS && chosen < 0; i++) {
    int index = (int)((first + (unsigned)i) % DATA_READERS);
    if (pthread_mutex_trylock(&data_readers[index].lock) == 0) chosen = index;
  }
  if (chosen < 0) {
    chosen = (int)(first % DATA_READERS);
    pthread_mutex_lock(&data_readers[chosen].lock);
  }
  if (!data_readers[chosen].open) {
    pthread_mutex_unlock(&data_readers[chosen].lock);
    return -1;
  }
  return chosen;
}

/* Opens answered by the kernel alone: each open and close of a file would otherwise be a round
 * trip through the mount (about 1,400 at a start, the loader's in every process among them). Reads
 * then find the file's inode by its number, from the inodes read once. */
static bool kernel_opens = false;

struct known_inode {
  fuse_ino_t ino;
  sqfs_inode inode;
};
static struct {
  pthread_mutex_t lock;
  struct known_inode* slots;
  size_t capacity;
  size_t count;
} known_inodes = {.lock = PTHREAD_MUTEX_INITIALIZER};

static struct known_inode* known_slot(fuse_ino_t ino) {
  size_t mask = known_inodes.capacity - 1;
  for (size_t i = (size_t)ino * 0x9E3779B97F4A7C15u & mask;; i = (i + 1) & mask)
    if (known_inodes.slots[i].ino == ino || known_inodes.slots[i].ino == 0)
      return &known_inodes.slots[i];
}

static bool remember_inode(fuse_ino_t ino, const sqfs_inode* inode) {
  if ((known_inodes.count + 1) * 2 > known_inodes.capacity) {
    size_t capacity = known_inodes.capacity ? known_inodes.capacity * 2 : 1024;
    struct known_inode* old = known_inodes.slots;
    size_t old_capacity = known_inodes.capacity;
    known_inodes.slots = calloc(capacity, sizeof *known_inodes.slots);
    if (!known_inodes.slots) {
      known_inodes.slots = old;
      return false;
    }
    known_inodes.capacity = capacity;
    for (size_t i = 0; i < old_capacity; i++)
      if (old[i].ino) *known_slot(old[i].ino) = old[i];
    free(old);
  }
  struct known_inode* slot = known_slot(ino);
  if (slot->ino == 0) known_inodes.count++;
  *slot = (struct known_inode){ino, *inode};
  return true;
}

/* The inode of a file by its number (as lookups gave it to the kernel); false when unknown. */
static bool file_inode(fuse_ino_t ino, sqfs_ll* reader, sqfs_inode* out) {
  pthread_mutex_lock(&known_inodes.lock);
  bool known = known_inodes.capacity && known_slot(ino)->ino == ino;
  if (known) *out = known_slot(ino)->inode;
  pthread_mutex_unlock(&known_inodes.lock);
  if (known) return true;
  pthread_mutex_lock(&reader_lock);
  sqfs_err error = sqfs_ll_inode(reader, out, ino);
  pthread_mutex_unlock(&reader_lock);
  if (error != SQFS_OK) return false;
  pthread_mutex_lock(&known_inodes.lock);
  remember_inode(ino, out);
  pthread_mutex_unlock(&known_inodes.lock);
  return true;
}

static void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                    struct fuse_file_info* fi) {
  uint64_t started = fuse_stats_begin();
  /* Either an open left a copy of the file's inode in fi->fh, or the kernel answered the open
   * itself. It holds only positions in the image, so any reader of the image can use it. */
  sqfs_inode looked_up;
  sqfs_inode* inode = (sqfs_inode*)(intptr_t)fi->fh;
  if (!inode) {
    if (!file_inode(ino, fuse_req_userdata(req), &looked_up)) {
      fuse_reply_err(req, EIO);
      fuse_stats_end(FUSE_STAT_READ, started);
      return;
    }
    inode = &looked_up;
  }
  int reader = take_data_reader();
  if (reader < 0) {
    /* The shared reader, with a file info that carries the inode as an open would have. */
    struct fuse_file_info with_inode = *fi;
    with_inode.fh = (uint64_t)(intptr_t)inode;
    LOCKED(FUSE_STAT_READ, sqfs_ll_op_read(req, ino, size, off, &with_inode));
    return;
  }
  sqfs* fs = &data_readers[reader].fs;
  char* buffer = malloc(size ? size : 1);
  sqfs_off_t got = (sqfs_off_t)size;
  sqfs_err error = buffer ? sqfs_read_range(fs, inode, (sqfs_off_t)off, &got, buffer) : SQFS_ERR;
  pthread_mutex_unlock(&data_readers[reader].lock);
  if (!buffer)
    fuse_reply_err(req, ENOMEM);
  else if (error != SQFS_OK)
    fuse_reply_err(req, EIO);
  else
    fuse_reply_buf(req, buffer, (size_t)got);
  free(buffer);
  fuse_stats_read(size, error == SQFS_OK ? (size_t)got : 0);
  fuse_stats_end(FUSE_STAT_READ, started);
}

static void op_init(void* userdata, struct fuse_conn_info* conn) {
  (void)userdata;
  /* Pages read once stay in the kernel's cache: the image never changes under a mount. */
  if (conn->capable & FUSE_CAP_ASYNC_READ) conn->want |= FUSE_CAP_ASYNC_READ;
  kernel_opens = (conn->capable & FUSE_CAP_NO_OPEN_SUPPORT) != 0;
  conn->max_readahead = 1024 * 1024;
}
static void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  LOCKED(FUSE_STAT_GETATTR, sqfs_ll_op_getattr(req, ino, fi));
}
static void op_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  LOCKED(FUSE_STAT_OPENDIR, sqfs_ll_op_opendir(req, ino, fi));
}
static void op_releasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  LOCKED(FUSE_STAT_RELEASEDIR, sqfs_ll_op_releasedir(req, ino, fi));
}
static void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                       struct fuse_file_info* fi) {
  LOCKED(FUSE_STAT_READDIR, sqfs_ll_op_readdir(req, ino, size, off, fi));
}
static void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  LOCKED(FUSE_STAT_LOOKUP, sqfs_ll_op_lookup(req, parent, name));
}
static void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  if (kernel_opens && (fi->flags & O_ACCMODE) == O_RDONLY) {
    /* From now on the kernel opens files on its own, keeping their pages cached, and sends no
     * open or release. */
    uint64_t started = fuse_stats_begin();
    fuse_reply_err(req, ENOSYS);
    fuse_stats_end(FUSE_STAT_OPEN, started);
    return;
  }
  /* squashfuse answers the open itself; keep_cache is set on the file info before. */
  fi->keep_cache = 1;
  LOCKED(FUSE_STAT_OPEN, sqfs_ll_op_open(req, ino, fi));
}
static void op_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  LOCKED(FUSE_STAT_RELEASE, sqfs_ll_op_release(req, ino, fi));
}
static void op_readlink(fuse_req_t req, fuse_ino_t ino) {
  LOCKED(FUSE_STAT_READLINK, sqfs_ll_op_readlink(req, ino));
}
static void op_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  LOCKED(FUSE_STAT_XATTR, sqfs_ll_op_listxattr(req, ino, size));
}
static void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  LOCKED(FUSE_STAT_XATTR, sqfs_ll_op_getxattr(req, ino, name, size));
}
static void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  LOCKED(FUSE_STAT_FORGET, sqfs_ll_op_forget(req, ino, nlookup));
}
static void op_statfs(fuse_req_t req, fuse_ino_t ino) {
  LOCKED(FUSE_STAT_STATFS, stfs_ll_op_statfs(req, ino));
}

static void quiet_fuse_log(enum fuse_log_level level, const char* format, va_list args) {
  /* libfuse explains each failed mount attempt; we say once that we fall back instead. */
  if (level <= FUSE_LOG_ERR && getenv("APPIMAGE_DEBUG")) vfprintf(stderr, format, args);
}

/* The descriptor of the connection we serve, while we serve it. */
static volatile int served_fd = -1;

/* On a crash, the read-ahead threads may be waiting for answers from the mount that no thread will
 * give any more, and the kernel waits for them before the process can go, so the connection
 * would never end. With its descriptor closed, the kernel ends it once the serving threads are
 * gone, and every waiting request with it; then the process ends with the signal. */
static void end_connection(int signal_number) {
  if (served_fd >= 0) close(served_fd);
  raise(signal_number);
}

static void end_connection_on_crash(int fd) {
  served_fd = fd;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = end_connection;
  sigemptyset(&action.sa_mask);
  action.sa_flags = (int)(SA_RESETHAND | SA_NODEFER);
  const int signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};
  for (size_t i = 0; i < sizeof signals / sizeof signals[0]; i++)
    sigaction(signals[i], &action, NULL);
}

/* The descriptors open now, in a list of `*count` that the caller frees; NULL when unknown. */
static int* open_descriptors(size_t* count) {
  *count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return NULL;
  size_t capacity = 16;
  int* fds = malloc(capacity * sizeof *fds);
  for (struct dirent* entry; fds && (entry = readdir(dir));) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    if (*count == capacity) {
      int* grown = realloc(fds, (capacity *= 2) * sizeof *fds);
      if (!grown) abort();
      fds = grown;
    }
    fds[(*count)++] = atoi(entry->d_name);
  }
  closedir(dir);
  return fds;
}

/* Marks close-on-exec what was opened since `before` was listed: the mount leaves us one end of
 * the socket that fusermount3 watches, which the program must not hold, or a crash of ours would
 * leave the image mounted until the program ends. */
static void keep_new_descriptors(const int* before, size_t before_count) {
  size_t count = 0;
  int* now = open_descriptors(&count);
  for (size_t i = 0; before && now && i < count; i++) {
    bool old = false;
    for (size_t j = 0; j < before_count && !old; j++) old = before[j] == now[i];
    if (!old) fcntl(now[i], F_SETFD, fcntl(now[i], F_GETFD) | FD_CLOEXEC);
  }
  free(now);
}

struct mount {
  struct fuse_session* session;
  sqfs_ll* reader;
  pthread_t loop;
  char dir[PATH_MAX];
};

static void* serve(void* data) {
  struct mount* mount = data;
  /* At this API version the loop takes the first form of its configuration, a plain structure
   * (the opaque one of fuse_loop_cfg_create() would be read as this one, which turned every
   * request into a thread of its own). Idle threads stay, so a request never waits for one to
   * be made. */
  struct fuse_loop_config config = {.clone_fd = 0, .max_idle_threads = DATA_READERS};
  fuse_session_loop_mt(mount->session, &config);
  return NULL;
}

/* Makes a new private directory to mount the image at; false when FUSE cannot be used here. */
static bool make_mount_point(struct mount* mount, const char* stem) {
  memset(mount, 0, sizeof *mount);
  if (access("/dev/fuse", F_OK) != 0) return false;
  if (snprintf(mount->dir, sizeof mount->dir, "%s/.mount_%.32sXXXXXX", temporary_root(), stem) >=
      (int)sizeof mount->dir)
    return false;
  if (!mkdtemp(mount->dir)) {
    fail("cannot create a mount point in %s: %s", temporary_root(), strerror(errno));
    return false;
  }
  return true;
}

/* Mounts the image read-only at the mount point, which it removes when FUSE cannot be used. */
static bool mount_image(struct mount* mount, const char* image_path, uint64_t offset) {
  init_data_readers();
  fuse_stats_init();
  mount->reader = sqfs_ll_open(image_path, (size_t)offset);
  if (!mount->reader) {
    rmdir(mount->dir);
    fail("cannot read the file system image in %s", image_path);
    return false;
  }
  /* No program we start may inherit a descriptor of the image: all are opened now, before any
   * start, and marked. */
  fcntl(mount->reader->fs.fd, F_SETFD, FD_CLOEXEC);
  fuse_stats_count_decompression(&mount->reader->fs);
  for (int i = 0; i < DATA_READERS; i++) {
    if (sqfs_open_image(&data_readers[i].fs, image_path, (size_t)offset) != SQFS_OK) continue;
    fcntl(data_readers[i].fs.fd, F_SETFD, FD_CLOEXEC);
    data_readers[i].open = true;
    fuse_stats_count_decompression(&data_readers[i].fs);
  }
  static const struct fuse_lowlevel_ops ops = {
      .init = op_init,
      .lookup = op_lookup,
      .forget = op_forget,
      .getattr = op_getattr,
      .readlink = op_readlink,
      .open = op_open,
      .read = op_read,
      .release = op_release,
      .opendir = op_opendir,
      .readdir = op_readdir,
      .releasedir = op_releasedir,
      .statfs = op_statfs,
      .getxattr = op_getxattr,
      .listxattr = op_listxattr,
  };
  fuse_set_log_func(quiet_fuse_log);
  size_t before_count = 0;
  int* before = open_descriptors(&before_count);
  /* auto_unmount leaves fusermount3 watching the connection: should we end without unmounting (a
   * crash), it unmounts the image. Where it cannot (root without fusermount3) we mount without. */
  for (int watched = 1; watched >= 0 && !mount->session; watched--) {
    char options[PATH_MAX + 64];
    int prefix =
        snprintf(options, sizeof options,
                 "ro,nodev,nosuid,subtype=appimage,%sfsname=", watched ? "auto_unmount," : "");
    snprintf(options + prefix, sizeof options - (size_t)prefix, "%s", image_path);
    /* Commas in the image's path would split the option list; the name is only a label. */
    for (char* c = options + prefix; *c; c++)
      if (*c == ',') *c = '_';
    char* args_argv[] = {(char*)program_name, "-o", options, NULL};
    struct fuse_args args = FUSE_ARGS_INIT(3, args_argv);
    mount->session = fuse_session_new(&args, &ops, sizeof ops, mount->reader);
    if (mount->session && fuse_session_mount(mount->session, mount->dir) != 0) {
      fuse_session_destroy(mount->session);
      mount->session = NULL;
    }
  }
  keep_new_descriptors(before, before_count);
  free(before);
  if (!mount->session) {
    sqfs_ll_destroy(mount->reader);
    free(mount->reader);
    rmdir(mount->dir);
    return false;
  }
  /* The programs we start must not hold the connection open after we are gone. */
  int fd = fuse_session_fd(mount->session);
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  if (pthread_create(&mount->loop, NULL, serve, mount) != 0) {
    fuse_session_unmount(mount->session);
    fuse_session_destroy(mount->session);
    rmdir(mount->dir);
    return false;
  }
  end_connection_on_crash(fd);
  return true;
}

/* Detaches the mount point at once. A program that still has a file of the image open (the
 * engine's helper processes end a moment after the program) keeps it until it closes it, and the
 * loop serves it until then. */
static bool detach(const char* dir) {
  if (geteuid() == 0) return umount2(dir, MNT_DETACH) == 0;
  const char* const helpers[] = {"/usr/bin/fusermount3", "/bin/fusermount3", "fusermount3"};
  for (size_t i = 0; i < sizeof helpers / sizeof helpers[0]; i++) {
    char* argv[] = {(char*)helpers[i], "-u", "-q", "-z", "--", (char*)dir, NULL};
    pid_t pid = 0;
    if (posix_spawnp(&pid, helpers[i], NULL, NULL, argv, environ) != 0) continue;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return false;
}

/* Once the mount is detached the kernel ends the connection, and libfuse says so on standard error
 * from whichever of its threads was waiting for a request ("Software caused connection abort" on
 * newer kernels). Here that is the normal end, so the standard error goes to /dev/null until the
 * loop has ended, unless APPIMAGE_DEBUG is set. Returns the descriptor to put back, or -1. */
static int quiet_stderr(void) {
  if (getenv("APPIMAGE_DEBUG")) return -1;
  int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved < 0 || null < 0 || dup2(null, STDERR_FILENO) < 0) {
    if (saved >= 0) close(saved);
    saved = -1;
  }
  if (null >= 0) close(null);
  return saved;
}

static void restore_stderr(int saved) {
  if (saved < 0) return;
  dup2(saved, STDERR_FILENO);
  close(saved);
}

static void unmount_image(struct mount* mount) {
  int saved_stderr = quiet_stderr();
  if (!detach(mount->dir)) {
    restore_stderr(saved_stderr);
    /* The loop would wait for the kernel forever; ending the process ends the connection. */
    fail("could not unmount %s", mount->dir);
    return;
  }
  pthread_join(mount->loop, NULL);
  served_fd = -1;
  restore_stderr(saved_stderr);
  fuse_stats_print();
  fuse_session_unmount(mount->session);
  fuse_session_destroy(mount->session);
  close_data_readers();
  free(known_inodes.slots);
  known_inodes.slots = NULL;
  known_inodes.capacity = known_inodes.count = 0;
  sqfs_ll_destroy(mount->reader);
  free(mount->reader);
  rmdir(mount->dir);
}

/* --- warming the page cache ----------------------------------------------------------------- */

/* A fresh mount starts with a cold page cache, and the program's libraries are mapped, so each
 * first touch of a page would wait for one round trip through FUSE. The image lists the ranges of
 * its files worth reading ahead in .prefetch, in the order they should be read (what the loader
 * reads first, then code); a few threads read them through the mount while the program starts, in
 * pieces so that a large range is shared out too, and its page faults find the pages there. The
 * list is read by the first of those threads, so the program does not wait for it. */
enum { PREFETCH_THREADS_MAX = 6, PREFETCH_PIECE = 4 << 20 };

/* A file of the list, opened once by whichever thread reads a piece of it first and closed when
 * the read-ahead ends: each open and close is a round trip through the mount, in turns with the
 * program's own lookups and opens. */
enum { FILE_UNOPENED = -2, FILE_UNUSABLE = -1 };
struct prefetch_file {
  char* path;
  int fd;
};

struct prefetch_piece {
  size_t file;
  off_t start;
  off_t end;
};

struct prefetch {
  char root[PATH_MAX];
  struct prefetch_file* files;
  size_t file_count;
  struct prefetch_piece* pieces;
  size_t count;
  size_t next;
  pthread_mutex_t lock;
  volatile bool stop;
  pthread_t leader;
  bool leading;
  pthread_t helpers[PREFETCH_THREADS_MAX];
  int helping;
};

/* Reads [start, end) of a file of the mount into the page cache without copying it out: spliced
 * into a pipe and from there to /dev/null. False when splicing does not work here. */
static bool splice_range(int fd, off_t start, off_t end, const int pipe_ends[2], int null_fd,
                         size_t pipe_size, volatile bool* stop) {
  for (loff_t at = start; at < end && !*stop;) {
    size_t want = end - at < (off_t)pipe_size ? (size_t)(end - at) : pipe_size;
    ssize_t got = splice(fd, &at, pipe_ends[1], NULL, want, SPLICE_F_MOVE);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0;
    while (got > 0) {
      ssize_t drained = splice(pipe_ends[0], NULL, null_fd, NULL, (size_t)got, SPLICE_F_MOVE);
      if (drained < 0 && errno == EINTR) continue;
      if (drained <= 0) return false;
      got -= drained;
    }
  }
  return true;
}

static void read_range(int fd, off_t start, off_t end, char* buffer, volatile bool* stop) {
  for (off_t at = start; at < end && !*stop;) {
    off_t left = end - at;
    ssize_t n = pread(fd, buffer, left < (1 << 20) ? (size_t)left : (1 << 20), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
  }
}

/* The file's descriptor, opening it if no thread has yet; negative when it cannot be opened. */
static int file_descriptor(struct prefetch_file* file) {
  int fd = __atomic_load_n(&file->fd, __ATOMIC_ACQUIRE);
  if (fd != FILE_UNOPENED) return fd;
  int opened = open(file->path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (opened < 0) opened = FILE_UNUSABLE;
  int expected = FILE_UNOPENED;
  if (__atomic_compare_exchange_n(&file->fd, &expected, opened, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE))
    return opened;
  /* Another thread was quicker. */
  if (opened >= 0) close(opened);
  return expected;
}

static void* prefetch_files(void* data) {
  struct prefetch* p = data;
  /* The data only has to reach the page cache: splicing it away saves a copy of every byte. */
  int pipe_ends[2] = {-1, -1};
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  size_t pipe_size = 0;
  if (null_fd >= 0 && pipe2(pipe_ends, O_CLOEXEC) == 0) {
    int size = fcntl(pipe_ends[1], F_SETPIPE_SZ, 1 << 20);
    if (size <= 0) size = fcntl(pipe_ends[1], F_GETPIPE_SZ);
    pipe_size = size > 0 ? (size_t)size : 0;
  }
  bool splicing = pipe_size > 0;
  char* buffer = NULL;
  for (;;) {
    pthread_mutex_lock(&p->lock);
    size_t index = p->next++;
    pthread_mutex_unlock(&p->lock);
    if (index >= p->count || p->stop) break;
    const struct prefetch_piece* piece = &p->pieces[index];
    int fd = file_descriptor(&p->files[piece->file]);
    if (fd < 0) continue;
    if (splicing &&
        !splice_range(fd, piece->start, piece->end, pipe_ends, null_fd, pipe_size, &p->stop))
      splicing = false;
    if (!splicing && (buffer || (buffer = malloc(1 << 20))))
      read_range(fd, piece->start, piece->end, buffer, &p->stop);
  }
  free(buffer);
  if (pipe_ends[0] >= 0) close(pipe_ends[0]);
  if (pipe_ends[1] >= 0) close(pipe_ends[1]);
  if (null_fd >= 0) close(null_fd);
  return NULL;
}

/* The index of the file in the list, added when it is new to it. */
static size_t list_file(struct prefetch* p, size_t* capacity, const char* relative) {
  for (size_t i = p->file_count; i > 0; i--) {
    const char* known = p->files[i - 1].path + strlen(p->root) + 1;
    if (strcmp(known, relative) == 0) return i - 1;
  }
  if (p->file_count == *capacity) {
    *capacity = *capacity ? *capacity * 2 : 64;
    struct prefetch_file* grown = realloc(p->files, *capacity * sizeof *grown);
    if (!grown) abort();
    p->files = grown;
  }
  char* path = NULL;
  if (asprintf(&path, "%s/%s", p->root, relative) < 0) abort();
  p->files[p->file_count] = (struct prefetch_file){path, FILE_UNOPENED};
  return p->file_count++;
}

static void add_piece(struct prefetch* p, size_t* capacity, struct prefetch_piece piece) {
  if (p->count == *capacity) {
    *capacity = *capacity ? *capacity * 2 : 128;
    struct prefetch_piece* grown = realloc(p->pieces, *capacity * sizeof *grown);
    if (!grown) abort();
    p->pieces = grown;
  }
  p->pieces[p->count++] = piece;
}

/* .prefetch has one range a line: "START LENGTH PATH", PATH relative to the image's root. */
static void read_prefetch_list(struct prefetch* p) {
  char list[PATH_MAX];
  if (snprintf(list, sizeof list, "%.4000s/.prefetch", p->root) >= (int)sizeof list) return;
  FILE* f = fopen(list, "re");
  if (!f) return;
  char line[PATH_MAX + 64];
  size_t capacity = 0, file_capacity = 0;
  while (fgets(line, sizeof line, f) && !p->stop) {
    line[strcspn(line, "\n")] = '\0';
    long long start = 0, length = 0;
    int used = 0;
    if (sscanf(line, "%lld %lld %n", &start, &length, &used) != 2 || start < 0 || length <= 0)
      continue;
    const char* relative = line + used;
    /* Only plain paths inside the image. */
    if (!relative[0] || relative[0] == '/' || strstr(relative, "..")) continue;
    size_t file = list_file(p, &file_capacity, relative);
    /* Pieces, so that a large range is shared out among the threads. */
    for (long long at = start; at < start + length; at += PREFETCH_PIECE) {
      long long end = at + PREFETCH_PIECE < start + length ? at + PREFETCH_PIECE : start + length;
      add_piece(p, &capacity, (struct prefetch_piece){file, (off_t)at, (off_t)end});
    }
  }
  fclose(f);
}

/* Half of the processors we may run on: the program starts on the others. */
static int prefetch_threads(void) {
  cpu_set_t cpus;
  int count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
  int threads = count > 2 ? count / 2 : 1;
  return threads < PREFETCH_THREADS_MAX ? threads : PREFETCH_THREADS_MAX;
}

static void close_files(struct prefetch* p) {
  for (size_t i = 0; i < p->file_count; i++) {
    if (p->files[i].fd >= 0) close(p->files[i].fd);
    p->files[i].fd = FILE_UNUSABLE;
  }
}

static void* lead_prefetch(void* data) {
  struct prefetch* p = data;
  read_prefetch_list(p);
  int threads = prefetch_threads();
  for (int i = 1; i < threads && !p->stop; i++) {
    if (pthread_create(&p->helpers[p->helping], NULL, prefetch_files, p) != 0) break;
    p->helping++;
  }
  prefetch_files(p);
  for (int i = 0; i < p->helping; i++) pthread_join(p->helpers[i], NULL);
  close_files(p);
  return NULL;
}

static void start_prefetch(struct prefetch* p, const char* root) {
  memset(p, 0, sizeof *p);
  pthread_mutex_init(&p->lock, NULL);
  if (snprintf(p->root, sizeof p->root, "%s", root) >= (int)sizeof p->root) return;
  p->leading = pthread_create(&p->leader, NULL, lead_prefetch, p) == 0;
}

static void stop_prefetch(struct prefetch* p) {
  p->stop = true;
  if (p->leading) pthread_join(p->leader, NULL);
  for (size_t i = 0; i < p->file_count; i++) free(p->files[i].path);
  free(p->files);
  free(p->pieces);
}

/* --- main ------------------------------------------------------------------------------------- */

static const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

/* The stem of the image's file name for the mount point's name: letters, digits, '-' and '_'. */
static void name_stem(const char* image_path, char* out, size_t size) {
  const char* name = base_name(image_path);
  size_t n = 0;
  for (; *name && *name != '.' && n + 1 < size; name++) {
    char c = *name;
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_';
    out[n++] = plain ? c : '_';
  }
  out[n] = '\0';
  if (n == 0) snprintf(out, size, "image");
}

int main(int argc, char** argv) {
  char image_path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", image_path, sizeof image_path - 1);
  if (length <= 0) {
    fail("cannot find the image file: %s", strerror(errno));
    return 127;
  }
  image_path[length] = '\0';
  program_name = base_name(argv[0] && argv[0][0] ? argv[0] : image_path);

  uint64_t offset = 0;
  const char* problem = image_offset(image_path, &offset);
  if (problem) {
    fail("%s: %s", image_path, problem);
    return 127;
  }

  if (argc > 1 && strncmp(argv[1], "--appimage-", 11) == 0) {
    const char* option = argv[1];
    if (strcmp(option, "--appimage-help") == 0) {
      usage(stdout);
      return 0;
    }
    if (strcmp(option, "--appimage-offset") == 0) {
      printf("%llu\n", (unsigned long long)offset);
      return 0;
    }
    if (strcmp(option, "--appimage-signature") == 0) {
      if (print_image_signature(stdout) == 0) return 0;
      fail("the image is not signed");
      return 1;
    }
    if (strcmp(option, "--appimage-extract") == 0) {
      if (argc > 2) {
        fail("--appimage-extract takes no argument");
        return 2;
      }
      return extract_image(image_path, offset, "squashfs-root", stdout) == 0 ? 0 : 1;
    }
    fail("unknown option %s", option);
    usage(stderr);
    return 2;
  }

  /* Before anything is mounted or unpacked: on a C library older than the program needs, the
   * host's loader would refuse it in words of its own. */
  char too_old[256];
  if (glibc_too_old(too_old, sizeof too_old)) {
    notify_user(base_name(image_path), too_old);
    return 127;
  }

  char stem[64];
  name_stem(image_path, stem, sizeof stem);
  const char* extract_and_run = getenv("APPIMAGE_EXTRACT_AND_RUN");
  bool want_fuse = !(extract_and_run && strcmp(extract_and_run, "1") == 0);

  if (want_fuse) {
    /* A core dump of ours would wait for our own threads, which may be waiting for the mount we
     * serve, and hold the mount, and whatever reads it, until then: we dump none. The program we
     * start is dumpable again, as an exec makes it. */
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    struct mount mount;
    bool mounted = make_mount_point(&mount, stem);
    if (mounted) set_apprun_environment(mount.dir, image_path, argv[0]);
    if (mounted && mount_image(&mount, image_path, offset)) {
      struct prefetch prefetch;
      start_prefetch(&prefetch, mount.dir);
      int status = run_apprun(mount.dir, argc, argv);
      stop_prefetch(&prefetch);
      unmount_image(&mount);
      return status;
    }
    fprintf(stderr, "%s: FUSE is not usable here; running from a temporary copy instead\n",
            program_name);
  }

  char dir[PATH_MAX];
  if (snprintf(dir, sizeof dir, "%s/.run_%.32sXXXXXX", temporary_root(), stem) >= (int)sizeof dir) {
    fail("temporary directory path too long");
    return 127;
  }
  if (!mkdtemp(dir)) {
    fail("cannot create a directory in %s: %s", temporary_root(), strerror(errno));
    return 127;
  }
  int status = 127;
  if (extract_image(image_path, offset, dir, NULL) == 0) {
    set_apprun_environment(dir, image_path, argv[0]);
    status = run_apprun(dir, argc, argv);
  } else {
    fail("cannot unpack %s into %s", image_path, dir);
  }
  if (remove_tree(dir) != 0) fail("could not remove all of %s", dir);
  return status;
}
