/*
 * Hashes bytes with SHA-256 through libgcrypt, either fed by a caller to Sha256 or read from a
 * file by file_sha256_hex. The constructor sets the library up before opening its context, add
 * feeds it, and hex finishes it and must come last.
 */
#include "src/update/file_digest.h"

#include <gcrypt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "webshell/host/os_error.h"

namespace {

void initialise_gcrypt() {
  // The function-local static runs this once, even with several threads, and a library already
  // initialised elsewhere in the process is left as it is.
  static const bool ready = [] {
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_check_version(nullptr);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  (void)ready;
}

constexpr std::size_t kBlockSize = 1 << 20;

}  // namespace

Sha256::Sha256() {
  initialise_gcrypt();
  gcry_md_hd_t handle = nullptr;
  // Opening a plain SHA-256 context fails only without memory.
  if (gcry_md_open(&handle, GCRY_MD_SHA256, 0) != 0) std::abort();
  m_handle = handle;
}

Sha256::~Sha256() {
  gcry_md_close(m_handle);
}

void Sha256::add(const void* bytes, std::size_t size) {
  gcry_md_write(m_handle, bytes, size);
}

std::string Sha256::hex() {
  static constexpr char kHex[] = "0123456789abcdef";
  const unsigned char* bytes = gcry_md_read(m_handle, GCRY_MD_SHA256);
  std::string text;
  // Each byte gives two characters, high half first: 0xaf becomes `af`.
  for (unsigned i = 0; i < gcry_md_get_algo_dlen(GCRY_MD_SHA256); ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0xf];
  }
  return text;
}

webshell::Result<std::string> file_sha256_hex(int fd, std::uint64_t size) {
  Sha256 digest;
  std::vector<unsigned char> block(kBlockSize);
  for (std::uint64_t offset = 0; offset < size;) {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, size - offset));
    // pread leaves the descriptor's offset alone. A short read is fine, as the next one starts
    // after the bytes got.
    const ssize_t got = pread(fd, block.data(), wanted, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return webshell::make_error(webshell::describe_os_error(errno));
    if (got == 0) return webshell::make_error("the file ended early");
    digest.add(block.data(), static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
  }
  return digest.hex();
}
