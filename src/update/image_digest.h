#pragma once

// What an application image's signature is made over. The image's runtime (an ELF executable at
// the start of the file) has two sections reserved for it: `.sha256_sig` (1024 bytes) holds the
// armored detached signature, NUL-padded, and `.sig_key` (8192 bytes) the signer's armored
// public key, for people to read (trust never comes from the image). The signature is made over
// the 64-character lowercase hex SHA-256 of the whole file with the bytes of both sections
// taken as zeros.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "webshell/core/result.h"

inline constexpr const char* kImageSignatureSection = ".sha256_sig";
inline constexpr const char* kImageKeySection = ".sig_key";
inline constexpr std::size_t kImageSignatureSize = 1024;
inline constexpr std::size_t kImageKeySize = 8192;

// Where the two sections lie in the file.
struct ImageSections {
  std::uint64_t signature_offset = 0;
  std::uint64_t key_offset = 0;
};

// Reads the ELF header and section headers of the file behind `fd` (`size` bytes). Nothing when
// the runtime has no such sections; fails with a few words when the ELF cannot be read (truncated,
// tables outside the file, sections of the wrong size or overlapping what the runtime needs).
webshell::Result<std::optional<ImageSections>> find_image_sections(int fd, std::uint64_t size);

struct ImageDigest {
  std::string sha256_hex;  // over the file with both sections as zeros
  std::string signature;   // the signature section up to its first NUL
};

// Reads the whole file once from `fd`, hashing it with the sections as zeros.
webshell::Result<ImageDigest> image_digest(int fd, std::uint64_t size,
                                           const ImageSections& sections);
