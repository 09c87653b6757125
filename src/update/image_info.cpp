/*
 * Reads an application's identifier and version from the squashfs that follows an ELF runtime.
 * squashfs_offset locates the file system from the ELF header, Squashfs holds it open, and
 * read_image_info lists its root, loads the single desktop entry into memory and parses it with
 * GLib. Each stage relies on the one before, and the first failure ends the reading with a short
 * reason.
 */
#include "src/update/image_info.h"

#include <elf.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <vector>

extern "C" {
#include <squashfuse/squashfuse.h>
}

namespace {

constexpr std::string_view kDesktopSuffix = ".desktop";
// A desktop entry is a few hundred bytes; far more is no entry of an application.
constexpr std::uint64_t kMaxEntrySize = 64 * 1024;

webshell::Error unreadable(const std::string& why) {
  return webshell::make_error(why);
}

webshell::Result<std::uint64_t> squashfs_offset(int fd) {
  Elf64_Ehdr header{};
  if (pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    return unreadable("not an application image (no 64-bit ELF runtime)");
  }
  // The section header table is taken as the last part of the runtime: with e_shoff 1000 and 30
  // entries of 64 bytes, the squashfs starts at 2920. The magic read next confirms it.
  const std::uint64_t offset =
      header.e_shoff + static_cast<std::uint64_t>(header.e_shentsize) * header.e_shnum;
  char magic[4] = {};
  if (pread(fd, magic, sizeof magic, static_cast<off_t>(offset)) != 4 ||
      std::memcmp(magic, "hsqs", 4) != 0) {
    return unreadable("not an application image (no squashfs after the runtime)");
  }
  return offset;
}

class Squashfs {
 public:
  Squashfs() = default;
  ~Squashfs() {
    // Destroyed only after a successful open. Copying is deleted because two copies would both
    // destroy the same state.
    if (m_open) sqfs_destroy(&m_fs);
  }
  Squashfs(const Squashfs&) = delete;
  Squashfs& operator=(const Squashfs&) = delete;

  // The descriptor stays the caller's: the library does not close it.
  bool open(int fd, std::uint64_t offset) {
    m_open = sqfs_init(&m_fs, fd, static_cast<size_t>(offset)) == SQFS_OK;
    return m_open;
  }
  sqfs* fs() { return &m_fs; }

 private:
  sqfs m_fs{};
  bool m_open = false;
};

bool is_regular(int type) {
  // Squashfs stores regular files as either basic or extended inodes; both count.
  return type == SQUASHFS_REG_TYPE || type == SQUASHFS_LREG_TYPE;
}

}  // namespace

webshell::Result<ImageInfo> read_image_info(int fd) {
  const std::uint64_t offset = TRY(squashfs_offset(fd));
  Squashfs squashfs;
  if (!squashfs.open(fd, offset)) return unreadable("its squashfs cannot be read");
  sqfs* fs = squashfs.fs();

  sqfs_inode root{};
  sqfs_dir dir{};
  if (sqfs_inode_get(fs, &root, sqfs_inode_root(fs)) != SQFS_OK ||
      sqfs_dir_open(fs, &root, &dir, 0) != SQFS_OK) {
    return unreadable("its squashfs root cannot be read");
  }
  sqfs_name name{};
  sqfs_dir_entry entry{};
  // The entry keeps its name in this buffer, which therefore has to live as long as the loop uses
  // the entry.
  sqfs_dentry_init(&entry, name);
  std::vector<std::pair<std::string, sqfs_inode_id>> entries;
  sqfs_err error = SQFS_OK;
  while (sqfs_dir_next(fs, &dir, &entry, &error)) {
    const std::string_view file(sqfs_dentry_name(&entry), sqfs_dentry_name_size(&entry));
    // Strictly longer than the suffix, so a file called just ".desktop" is skipped and the
    // identifier is not empty. The name is copied because the next step of the loop reuses its
    // buffer.
    if (file.size() > kDesktopSuffix.size() && file.ends_with(kDesktopSuffix)) {
      entries.emplace_back(std::string(file), sqfs_dentry_inode(&entry));
    }
  }
  // The loop stops the same way at the end of the directory and on an error; `error` tells them
  // apart.
  if (error != SQFS_OK) return unreadable("its squashfs root cannot be read");
  if (entries.size() != 1) {
    return unreadable(entries.empty() ? "no desktop entry at its root"
                                      : "more than one desktop entry at its root");
  }

  sqfs_inode inode{};
  // The size limit is checked before the buffer below is allocated from it.
  if (sqfs_inode_get(fs, &inode, entries[0].second) != SQFS_OK ||
      !is_regular(inode.base.inode_type) || inode.xtra.reg.file_size > kMaxEntrySize) {
    return unreadable("its desktop entry is not a small regular file");
  }
  std::string text(static_cast<std::size_t>(inode.xtra.reg.file_size), '\0');
  // Goes in as the number of bytes wanted and comes back as the number read, so a short read shows
  // up as a difference.
  sqfs_off_t size = static_cast<sqfs_off_t>(text.size());
  if (sqfs_read_range(fs, &inode, 0, &size, text.data()) != SQFS_OK ||
      size != static_cast<sqfs_off_t>(text.size())) {
    return unreadable("its desktop entry cannot be read");
  }

  GKeyFile* keys = g_key_file_new();
  GError* parse_error = nullptr;
  const bool parsed =
      g_key_file_load_from_data(keys, text.data(), text.size(), G_KEY_FILE_NONE, &parse_error);
  ImageInfo info;
  if (parsed) {
    info.identifier = entries[0].first.substr(0, entries[0].first.size() - kDesktopSuffix.size());
    gchar* version =
        g_key_file_get_string(keys, G_KEY_FILE_DESKTOP_GROUP, "X-AppImage-Version", nullptr);
    // A missing version is no failure: the optional stays empty, and g_free accepts null.
    if (version != nullptr) info.version = version;
    g_free(version);
  }
  g_key_file_free(keys);
  // GLib sets parse_error when loading fails, so its message is read only in this branch, and
  // copied before the error is freed.
  if (!parsed) {
    std::string why =
        "its desktop entry cannot be read (" + std::string(parse_error->message) + ")";
    g_error_free(parse_error);
    return unreadable(why);
  }
  return info;
}
