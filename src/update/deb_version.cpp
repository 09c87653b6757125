/*
 * Reads a Debian package's version and orders two versions. A package is an ar archive holding a
 * tar archive, so reading takes two stages: control_member copies the packed control part into
 * memory, and control_file unpacks the control text from that copy. field then picks out the
 * Version value, which is returned only if it passes looks_like_deb_version. Comparing is left to
 * a dpkg child process, after the same check on both arguments.
 */
#include "src/update/deb_version.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>

#include "webshell/host/child_process.h"
#include "webshell/host/os_error.h"

namespace {

constexpr std::size_t kBlockSize = 64 * 1024;
// A control member is a few kilobytes (maintainer scripts included); far more is no control of a
// package of ours, and is not read into memory.
constexpr la_int64_t kMaxControlMemberSize = 16 * 1024 * 1024;
// Limits the unpacked text, while the limit above applies to the member as stored, because a small
// compressed member can expand to a great size.
constexpr la_int64_t kMaxControlFileSize = 1024 * 1024;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveFree>;

// Accepts a null archive, which is what callers pass when archive_read_new itself failed. The
// library's text belongs to the archive, so it is copied into the message before the caller's
// handle frees it.
webshell::Error failure(archive* a, const char* what) {
  const char* text = a != nullptr ? archive_error_string(a) : nullptr;
  return webshell::make_error(std::string(what) + (text ? std::string(" (") + text + ")" : ""));
}

webshell::Result<std::string> read_entry(archive* a, la_int64_t limit) {
  std::string data;
  char block[kBlockSize];
  for (;;) {
    const la_ssize_t got = archive_read_data(a, block, sizeof block);
    if (got < 0) return failure(a, "the package cannot be read");
    if (got == 0) return data;
    data.append(block, static_cast<std::size_t>(got));
    // Checked after each block, so at most one block beyond the limit is appended: 1 MiB plus 64
    // KiB for the control file. Exactly the limit still passes.
    if (static_cast<la_int64_t>(data.size()) > limit) {
      return webshell::make_error("the package's control part is too large");
    }
  }
}

webshell::Result<std::string> control_member(int fd) {
  // The descriptor may have been read before, and libarchive starts at its current offset.
  if (lseek(fd, 0, SEEK_SET) != 0) return webshell::make_error(webshell::describe_os_error(errno));
  Archive outer(archive_read_new());
  if (!outer || archive_read_support_format_ar(outer.get()) != ARCHIVE_OK ||
      archive_read_open_fd(outer.get(), fd, kBlockSize) != ARCHIVE_OK) {
    return failure(outer.get(), "the package cannot be read");
  }
  archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(outer.get(), &entry);
    if (status == ARCHIVE_EOF) return webshell::make_error("the package has no control part");
    if (status != ARCHIVE_OK) return failure(outer.get(), "the package cannot be read");
    const char* name = archive_entry_pathname(entry);
    if (name != nullptr && std::string_view(name).starts_with("control.tar")) {
      return read_entry(outer.get(), kMaxControlMemberSize);
    }
  }
}

webshell::Result<std::string> control_file(const std::string& member) {
  Archive inner(archive_read_new());
  // The compression is detected from the bytes, not from the member's name. The archive reads
  // `member` in place, so that string has to outlive `inner`.
  if (!inner || archive_read_support_filter_all(inner.get()) != ARCHIVE_OK ||
      archive_read_support_format_tar(inner.get()) != ARCHIVE_OK ||
      archive_read_open_memory(inner.get(), member.data(), member.size()) != ARCHIVE_OK) {
    return failure(inner.get(), "the package's control part cannot be read");
  }
  archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(inner.get(), &entry);
    if (status == ARCHIVE_EOF) return webshell::make_error("the package has no control file");
    if (status != ARCHIVE_OK)
      return failure(inner.get(), "the package's control part cannot be read");
    const char* name = archive_entry_pathname(entry);
    const std::string_view path = name != nullptr ? name : "";
    // Tar archives store the name with or without a leading `./`. Requiring a regular file skips a
    // link or directory of that name.
    if ((path == "./control" || path == "control") && archive_entry_filetype(entry) == AE_IFREG) {
      return read_entry(inner.get(), kMaxControlFileSize);
    }
  }
}

// The value of a field of the control file's one paragraph ("Name: value", names in any case).
std::optional<std::string> field(std::string_view control, std::string_view wanted) {
  while (!control.empty()) {
    const std::size_t end = std::min(control.find('\n'), control.size());
    std::string_view line = control.substr(0, end);
    control.remove_prefix(std::min(end + 1, control.size()));
    if (line.empty()) break;  // the end of the paragraph
    const std::size_t colon = line.find(':');
    // A leading blank marks the continuation of the field before, so a colon in a description's
    // text is not taken for a field.
    if (colon == std::string_view::npos || line[0] == ' ' || line[0] == '\t') continue;
    std::string_view name = line.substr(0, colon);
    if (name.size() != wanted.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
      same = same && std::tolower(static_cast<unsigned char>(name[i])) ==
                         std::tolower(static_cast<unsigned char>(wanted[i]));
    }
    if (!same) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

bool looks_like_deb_version(std::string_view version) {
  // The leading digit also rules out a string such as `--help`, which dpkg would read as an
  // option. `1:2.0~rc1-1` passes; `v2.0`, `2.0 1` and an empty string do not.
  if (version.empty() || !std::isdigit(static_cast<unsigned char>(version[0]))) return false;
  for (char c : version) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '+' && c != '~' &&
        c != '-' && c != ':') {
      return false;
    }
  }
  return true;
}

webshell::Result<std::string> read_deb_version(int fd) {
  const std::string control = TRY(control_file(TRY(control_member(fd))));
  std::optional<std::string> version = field(control, "Version");
  if (!version || version->empty()) return webshell::make_error("the package has no Version");
  if (!looks_like_deb_version(*version)) {
    return webshell::make_error("the package's Version is no Debian version: " + *version);
  }
  return *version;
}

webshell::Result<bool> deb_version_is_lower(const std::string& version, const std::string& other) {
  // Both are checked first: dpkg must see two versions, never an option.
  if (!looks_like_deb_version(version) || !looks_like_deb_version(other)) {
    return webshell::make_error("not a Debian version");
  }
  webshell::Result<int> status = webshell::run_and_wait_within(
      "dpkg", {"--compare-versions", version, "lt", other},
      webshell::ChildStdio{webshell::Stdio::Null, webshell::Stdio::Null, webshell::Stdio::Null},
      std::chrono::seconds(10));
  if (!status.ok()) return webshell::make_error("dpkg: " + status.error());
  // dpkg answers through its exit status: 0 when the relation holds, 1 when it does not. `1.0~rc1`
  // against `1.0` gives true, equal versions give false. Another status, or an end by signal, is
  // an error and not an answer.
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return true;
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 1) return false;
  return webshell::make_error("dpkg cannot compare the versions");
}
