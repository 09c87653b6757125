// The readers of a downloaded update's signature material on any bytes: the ELF section reader
// and zeroed digest of an application image, and the member reader of a Debian package. Neither
// may crash or read outside the file; sections it finds must lie inside the file, apart, and the
// digest of such a file must be computable.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "src/update/deb_signature.h"
#include "src/update/image_digest.h"

namespace {

bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("update", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();

  webshell::Result<std::optional<ImageSections>> sections = find_image_sections(fd, size);
  if (sections.ok() && sections->has_value()) {
    const ImageSections& found = **sections;
    if (!inside(found.signature_offset, kImageSignatureSize, size) ||
        !inside(found.key_offset, kImageKeySize, size)) {
      std::abort();
    }
    const bool apart = found.signature_offset + kImageSignatureSize <= found.key_offset ||
                       found.key_offset + kImageKeySize <= found.signature_offset;
    if (!apart) std::abort();
    webshell::Result<ImageDigest> digest = image_digest(fd, size, found);
    if (!digest.ok() || digest->sha256_hex.size() != 64 ||
        digest->signature.size() > kImageSignatureSize) {
      std::abort();
    }
  }

  webshell::Result<std::optional<std::string>> signature = read_deb_origin_signature(fd);
  if (signature.ok() && signature->has_value() && (*signature)->size() > 64 * 1024) std::abort();
  close(fd);
  return 0;
}
