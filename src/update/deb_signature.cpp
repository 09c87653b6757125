#include "src/update/deb_signature.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <string_view>

#include "src/update/gpgv.h"
#include "webshell/host/os_error.h"

namespace {

constexpr std::string_view kOriginMember = "_gpgorigin";
// An armored signature is a few hundred bytes; anything far beyond is no signature of ours.
constexpr std::size_t kMaxSignatureSize = 64 * 1024;
constexpr std::size_t kBlockSize = 64 * 1024;

using ContentTaker = std::function<webshell::Result<void>(std::string_view)>;

webshell::Error not_a_package(std::string why) {
  return webshell::make_error(std::move(why));
}

// One reading of the archive from the start of the file.
class ArchiveReader {
 public:
  explicit ArchiveReader(int fd) : m_archive(archive_read_new()), m_fd(fd) {}
  ~ArchiveReader() { archive_read_free(m_archive); }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  webshell::Result<void> open() {
    if (m_archive == nullptr) return webshell::make_error("cannot read archives");
    if (lseek(m_fd, 0, SEEK_SET) != 0) {
      return webshell::make_error(webshell::describe_os_error(errno));
    }
    if (archive_read_support_format_ar(m_archive) != ARCHIVE_OK ||
        archive_read_open_fd(m_archive, m_fd, kBlockSize) != ARCHIVE_OK) {
      return failure();
    }
    return {};
  }

  // The next member's name, or nothing at the end of the archive.
  webshell::Result<std::optional<std::string>> next() {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(m_archive, &entry);
    if (status == ARCHIVE_EOF) return std::optional<std::string>();
    if (status != ARCHIVE_OK) return failure();
    const char* name = archive_entry_pathname(entry);
    return std::optional<std::string>(name != nullptr ? name : "");
  }

  // Hands the current member's contents to `take` block by block; without one, passes them over.
  webshell::Result<void> contents(const ContentTaker& take) {
    if (!take) {
      if (archive_read_data_skip(m_archive) != ARCHIVE_OK) return failure();
      return {};
    }
    std::array<char, kBlockSize> block;
    for (;;) {
      const la_ssize_t got = archive_read_data(m_archive, block.data(), block.size());
      if (got < 0) return failure();
      if (got == 0) return {};
      TRY(take(std::string_view(block.data(), static_cast<std::size_t>(got))));
    }
  }

 private:
  webshell::Error failure() {
    const char* text = archive_error_string(m_archive);
    return not_a_package(text != nullptr ? text : "the archive cannot be read");
  }

  archive* m_archive;
  int m_fd;
};

// The three signed members, in the order a package has them.
bool member_in_place(std::size_t index, std::string_view name) {
  switch (index) {
    case 0:
      return name == "debian-binary";
    case 1:
      return name.starts_with("control.tar");
    case 2:
      return name.starts_with("data.tar");
    default:
      return false;
  }
}

// Walks the members, checking their order; `signed_member` gets the contents of the three signed
// ones, `origin` those of the signature member. Members after the three must be signatures
// ("_gpg..."), and the origin signature may appear once.
webshell::Result<bool> walk(int fd, const ContentTaker& signed_member, const ContentTaker& origin) {
  ArchiveReader reader(fd);
  TRY(reader.open());
  std::size_t index = 0;
  bool signed_by_origin = false;
  for (;; ++index) {
    std::optional<std::string> name = TRY(reader.next());
    if (!name) break;
    if (index < 3) {
      if (!member_in_place(index, *name)) {
        return not_a_package("the package's members are missing or out of order");
      }
      TRY(reader.contents(signed_member));
      continue;
    }
    if (!name->starts_with("_gpg")) return not_a_package("an unexpected member after the data");
    if (*name != kOriginMember) continue;
    if (signed_by_origin) return not_a_package("two origin signatures");
    signed_by_origin = true;
    TRY(reader.contents(origin));
  }
  if (index < 3) return not_a_package("the package's members are missing or out of order");
  return signed_by_origin;
}

}  // namespace

webshell::Result<std::optional<std::string>> read_deb_origin_signature(int fd) {
  std::string signature;
  const bool found =
      TRY(walk(fd, nullptr, [&signature](std::string_view bytes) -> webshell::Result<void> {
        if (bytes.size() > kMaxSignatureSize - signature.size()) {
          return not_a_package("the origin signature is too large");
        }
        signature.append(bytes);
        return {};
      }));
  if (!found) return std::optional<std::string>();
  return std::optional<std::string>(std::move(signature));
}

webshell::Result<void> write_deb_signed_data(int fd, int out) {
  TRY(walk(
      fd, [out](std::string_view bytes) { return write_fully(out, bytes); }, nullptr));
  return {};
}
