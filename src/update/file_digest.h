#pragma once

// SHA-256 over a stream of bytes, with libgcrypt (which hashes with the processor's SHA
// instructions), as 64 lowercase hex characters.

#include <cstdint>
#include <string>
#include <string_view>

#include "webshell/core/result.h"

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void add(const void* bytes, std::size_t size);
  // Of everything added so far; ends the hashing.
  std::string hex();

 private:
  struct gcry_md_handle* m_handle = nullptr;
};

// The digest of the first `size` bytes of the file behind `fd`, read from its start (pread).
webshell::Result<std::string> file_sha256_hex(int fd, std::uint64_t size);
