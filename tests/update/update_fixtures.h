#pragma once

// Signed and unsigned updates made the way a publisher makes them, with the real tools: an
// application image is an ELF program given the two signature sections by objcopy, with a payload
// appended; a Debian package is built by dpkg-deb and given its origin signature member by ar.
// Nothing here uses the shell's own reading code, so the tests compare it with an independent
// maker.

#include <cstddef>
#include <filesystem>
#include <string>

#include "tests/update/signing_keys.h"

struct ImageFixture {
  std::string bytes;                 // the whole file
  std::size_t signature_offset = 0;  // of the .sha256_sig section's bytes
  std::size_t key_offset = 0;        // of .sig_key
  std::size_t payload_offset = 0;    // where the appended payload begins
};

// `program` given zero-filled sections and a payload after it, as an unsigned image is: a
// squashfs made by mksquashfs with the desktop entry `identifier`.desktop at its root, carrying
// `version` as X-AppImage-Version (none when empty), and some other file.
inline constexpr const char* kFixtureIdentifier = "io.velto.desktop.wallet";
ImageFixture unsigned_image(const std::filesystem::path& work, const std::filesystem::path& program,
                            const std::string& version = "1.0.0",
                            const std::string& identifier = kFixtureIdentifier);

// The squashfs alone, as unsigned_image appends it.
std::string image_squashfs(const std::filesystem::path& work, const std::string& version,
                           const std::string& identifier);

// The 64-character lowercase hex SHA-256 that `sha256sum` gives for `bytes`.
std::string sha256sum_hex(const std::filesystem::path& work, const std::string& bytes);

// Writes `signature` (NUL-padded) and `key` into the sections.
void put_into_sections(ImageFixture& image, const std::string& signature, const std::string& key);

// The unsigned image signed by the publisher (or the other key) over its zeroed digest.
ImageFixture signed_image(const std::filesystem::path& work, const std::filesystem::path& program,
                          const SigningKeys& keys, bool by_publisher = true,
                          const std::string& version = "1.0.0");

struct PackageFixture {
  std::string bytes;
  std::string signed_data;  // debian-binary, control.tar.*, data.tar.* joined
};

// A small package built by dpkg-deb, without a signature, of that Version.
PackageFixture unsigned_package(const std::filesystem::path& work,
                                const std::string& version = "1.0.0");

// `package` with an `_gpgorigin` member holding `signature`, appended by ar.
std::string with_origin_signature(const std::filesystem::path& work, const std::string& package,
                                  const std::string& signature);
