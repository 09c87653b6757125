/*
 * Builds update files in memory by running the real packaging tools in a work directory and
 * reading back what they made. An image goes from objcopy, which adds two marker-filled sections,
 * through zeroing those sections to appending a squashfs; signing then hashes that zeroed image
 * and writes signature and key into the recorded offsets. A package goes from dpkg-deb to ar,
 * which lists and prints its members and can append a signature. File names in the work directory
 * are fixed, so a later call overwrites the files of an earlier one, while fixtures already
 * returned keep their own bytes.
 */
#include "tests/update/update_fixtures.h"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include "tests/update/private_environment.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSignatureSize = 1024;
constexpr std::size_t kKeySize = 8192;

// The second search starts one byte after the first hit, so overlapping hits count too: a run of
// 1025 'S' bytes would match the 1024-byte marker at two offsets and throw instead of giving a
// doubtful place.
std::size_t unique_offset(const std::string& bytes, const std::string& marker) {
  const std::size_t at = bytes.find(marker);
  if (at == std::string::npos || bytes.find(marker, at + 1) != std::string::npos) {
    throw std::runtime_error("section marker not found once");
  }
  return at;
}

}  // namespace

std::string image_squashfs(const fs::path& work, const std::string& version,
                           const std::string& identifier) {
  const fs::path tree = work / "squashfs-tree";
  // The desktop entry is named after the identifier, so a tree kept from an earlier call could
  // hold two entries at its root.
  fs::remove_all(tree);
  fs::create_directories(tree / "usr/bin");
  std::string entry = "[Desktop Entry]\nType=Application\nName=Fixture\nExec=fixture\n";
  if (!version.empty()) entry += "X-AppImage-Version=" + version + "\n";
  // A second group with its own version catches a reader that takes the key from the wrong group,
  // above all when `version` is empty and the main group has none.
  entry += "\n[Desktop Action other]\nName=Other\nX-AppImage-Version=0.0.1\n";
  write_file(tree / (identifier + ".desktop"), entry);
  std::string other;
  // Gives 0, 7, 14 and so on up to 245, then 1, repeating after 251 bytes.
  for (int i = 0; i < 40000; ++i) other += static_cast<char>(i * 7 % 251);
  write_file(tree / "usr/bin/fixture", other);
  const fs::path squashfs = work / "payload.squashfs";
  fs::remove(squashfs);
  run_tool("mksquashfs", {tree.string(), squashfs.string(), "-root-owned", "-noappend", "-quiet",
                          "-no-progress", "-comp", "lz4"});
  return read_file(squashfs);
}

ImageFixture unsigned_image(const fs::path& work, const fs::path& program,
                            const std::string& version, const std::string& identifier) {
  // The sections are first filled with markers, so that their place in the file is found by
  // looking for the bytes, then zeroed as an unsigned image has them.
  const std::string signature_marker(kSignatureSize, 'S');
  const std::string key_marker(kKeySize, 'K');
  write_file(work / "signature-marker", signature_marker);
  write_file(work / "key-marker", key_marker);
  const fs::path image = work / "image.elf";
  run_tool("objcopy",
           {"--add-section", ".sha256_sig=" + (work / "signature-marker").string(), "--add-section",
            ".sig_key=" + (work / "key-marker").string(), program.string(), image.string()});
  ImageFixture fixture;
  fixture.bytes = read_file(image);
  // Both markers must be found before either is zeroed. The replacements below keep the length, so
  // the offsets stay right.
  fixture.signature_offset = unique_offset(fixture.bytes, signature_marker);
  fixture.key_offset = unique_offset(fixture.bytes, key_marker);
  fixture.bytes.replace(fixture.signature_offset, kSignatureSize, kSignatureSize, '\0');
  fixture.bytes.replace(fixture.key_offset, kKeySize, kKeySize, '\0');
  // Taken before the append, so it is both the size of the ELF part and the first byte of the
  // squashfs.
  fixture.payload_offset = fixture.bytes.size();
  fixture.bytes += image_squashfs(work, version, identifier);
  return fixture;
}

std::string sha256sum_hex(const fs::path& work, const std::string& bytes) {
  const fs::path file = work / "to-hash";
  write_file(file, bytes);
  // sha256sum prints the digest followed by the file name; the first 64 characters are the digest.
  return run_tool("sha256sum", {file.string()}).substr(0, 64);
}

void put_into_sections(ImageFixture& image, const std::string& signature, const std::string& key) {
  if (signature.size() > kSignatureSize || key.size() > kKeySize) {
    throw std::runtime_error("too large for its section");
  }
  // Overwrites as many bytes as the signature has, so nothing after it moves. A 228-byte signature
  // leaves the last 796 bytes of the section as they were, which is zeros in an image from
  // unsigned_image.
  image.bytes.replace(image.signature_offset, signature.size(), signature);
  image.bytes.replace(image.key_offset, key.size(), key);
}

ImageFixture signed_image(const fs::path& work, const fs::path& program, const SigningKeys& keys,
                          bool by_publisher, const std::string& version) {
  ImageFixture image = unsigned_image(work, program, version);
  // The digest must be taken while the sections are still zero. What gets signed is its 64 hex
  // characters, not the image bytes.
  const std::string digest = sha256sum_hex(work, image.bytes);
  put_into_sections(image,
                    by_publisher ? keys.sign_by_publisher(digest) : keys.sign_by_other(digest),
                    by_publisher ? keys.publisher_key() : keys.other_key());
  return image;
}

PackageFixture unsigned_package(const fs::path& work, const std::string& version) {
  const fs::path root = work / "package-root";
  fs::create_directories(root / "DEBIAN");
  fs::create_directories(root / "usr/share/doc/velto-fixture");
  write_file(root / "DEBIAN/control",
             "Package: velto-fixture\nVersion: " + version +
                 "\nArchitecture: all\n"
                 "Maintainer: Test <test@example.test>\nDescription: a test package\n");
  std::string payload;
  // i * 13 % 26 is 0 or 13, so the text alternates between 'a' and 'n'.
  for (int i = 0; i < 30000; ++i) payload += static_cast<char>('a' + i * 13 % 26);
  write_file(root / "usr/share/doc/velto-fixture/text", payload);
  chmod(root.c_str(), 0755);
  const fs::path package = work / "fixture.deb";
  run_tool("dpkg-deb", {"--root-owner-group", "--build", root.string(), package.string()});
  PackageFixture fixture;
  fixture.bytes = read_file(package);
  const std::string members = run_tool("ar", {"t", package.string()});
  // Joins the members' contents in archive order. The walk relies on ar ending each name with a
  // newline: for "debian-binary" and "control.tar.xz", start goes from 0 to 14 to 29.
  for (std::size_t start = 0; start < members.size();) {
    const std::size_t end = members.find('\n', start);
    fixture.signed_data +=
        run_tool("ar", {"p", package.string(), members.substr(start, end - start)});
    start = end + 1;
  }
  return fixture;
}

std::string with_origin_signature(const fs::path& work, const std::string& package,
                                  const std::string& signature) {
  const fs::path signed_package = work / "signed.deb";
  write_file(signed_package, package);
  write_file(work / "_gpgorigin", signature);
  // Operation q adds the file at the end under its base name, so the new member follows those that
  // were signed. signed.deb was rewritten just above, so a signature from an earlier call is gone.
  run_tool("ar", {"q", signed_package.string(), (work / "_gpgorigin").string()});
  return read_file(signed_package);
}
