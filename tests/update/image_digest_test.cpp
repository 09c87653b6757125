/*
 * Checks how the two signature sections of an ELF image are found and how the image's digest is
 * computed from them. Each test builds an image in memory, damages or fills it there, then writes
 * it to a file, because the functions under test take a descriptor and a size. find_image_sections
 * has to succeed first, since image_digest needs the offsets it returns. The expected digest comes
 * from a fixture helper, not from the code under test. The refusals are one table of damages, each
 * applied to its own copy of a good image.
 */
#include "src/update/image_digest.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/update/private_environment.h"
#include "tests/update/update_fixtures.h"

namespace fs = std::filesystem;

namespace {

// The program the fixtures are made from: any ELF executable of this machine.
constexpr const char* kProgram = "/bin/true";

class ImageDigestTest : public testing::Test {
 protected:
  // What the shell reads from `bytes`: the sections, then the digest.
  webshell::Result<std::optional<ImageSections>> sections_of(const std::string& bytes) {
    // The size passed along is always that of the bytes just written, so a file shorter than its
    // stated size has to be set up without this helper.
    const int fd = open_copy(bytes);
    webshell::Result<std::optional<ImageSections>> sections = find_image_sections(fd, bytes.size());
    close(fd);
    return sections;
  }

  webshell::Result<ImageDigest> digest_of(const std::string& bytes, const ImageSections& sections) {
    const int fd = open_copy(bytes);
    webshell::Result<ImageDigest> digest = image_digest(fd, bytes.size(), sections);
    close(fd);
    return digest;
  }

  // Every call writes the same path, so close the descriptor of one call before making the next.
  // The caller owns the descriptor.
  int open_copy(const std::string& bytes) {
    const fs::path file = environment.root() / "image";
    write_file(file, bytes);
    return open(file.c_str(), O_RDONLY | O_CLOEXEC);
  }

  // googletest builds a new fixture object for each test, so no image file is carried from one
  // test to another.
  PrivateEnvironment environment;
};

TEST_F(ImageDigestTest, IsTheSha256OfTheFileWithBothSectionsZeroed) {
  ImageFixture image = unsigned_image(environment.root(), kProgram);
  // Taken before the sections are filled: the digest of the filled image must still come out as
  // this value.
  const std::string zeroed_digest = sha256sum_hex(environment.root(), image.bytes);
  // The signature is shorter than its 1024-byte section, while the key fills its 8192 bytes.
  put_into_sections(image, "-----BEGIN PGP SIGNATURE-----\nnot really\n", std::string(8192, 'k'));

  webshell::Result<std::optional<ImageSections>> sections = sections_of(image.bytes);
  ASSERT_TRUE(sections.ok()) << sections.error();
  ASSERT_TRUE(sections->has_value());
  EXPECT_EQ((*sections)->signature_offset, image.signature_offset);
  EXPECT_EQ((*sections)->key_offset, image.key_offset);

  webshell::Result<ImageDigest> digest = digest_of(image.bytes, **sections);
  ASSERT_TRUE(digest.ok()) << digest.error();
  EXPECT_EQ(digest->sha256_hex, zeroed_digest);
  // The text comes back without the unused rest of its section.
  EXPECT_EQ(digest->signature, "-----BEGIN PGP SIGNATURE-----\nnot really\n");

  // Any byte outside the sections counts.
  image.bytes[image.payload_offset + 5] ^= 1;
  // The flipped bit moves nothing, so the sections found earlier still hold.
  EXPECT_NE(digest_of(image.bytes, **sections)->sha256_hex, zeroed_digest);
}

// With all 1024 bytes in use there is no zero byte left to end the text, so the length has to be
// bounded by the section's size.
TEST_F(ImageDigestTest, ASignatureFillingItsSectionIsTakenWhole) {
  ImageFixture image = unsigned_image(environment.root(), kProgram);
  put_into_sections(image, std::string(1024, 's'), "");
  webshell::Result<std::optional<ImageSections>> sections = sections_of(image.bytes);
  ASSERT_TRUE(sections.ok() && sections->has_value());
  EXPECT_EQ(digest_of(image.bytes, **sections)->signature, std::string(1024, 's'));
}

// Three outcomes are kept apart: an error for a broken file, an empty optional for a sound program
// without the sections, and the offsets. Only the first is a failure.
TEST_F(ImageDigestTest, AProgramWithoutTheSectionsHasNone) {
  webshell::Result<std::optional<ImageSections>> sections = sections_of(read_file(kProgram));
  ASSERT_TRUE(sections.ok()) << sections.error();
  EXPECT_FALSE(sections->has_value());
}

// The fixture's headers, to be broken in place.
Elf64_Ehdr* header_of(std::string& bytes) {
  // This points into the string's own buffer: writes through it damage the image directly, and
  // resizing or assigning the string can leave the pointer dangling.
  return reinterpret_cast<Elf64_Ehdr*>(bytes.data());
}

// Found through e_shoff as it stands in the bytes, so a case that overwrites e_shoff cannot use
// this afterwards.
Elf64_Shdr* section_table(std::string& bytes) {
  return reinterpret_cast<Elf64_Shdr*>(bytes.data() + header_of(bytes)->e_shoff);
}

// Returns null if no section has the name. The cases dereference the result at once, so they may
// only ask for sections the fixture has.
Elf64_Shdr* section_named(std::string& bytes, const char* name) {
  Elf64_Ehdr* header = header_of(bytes);
  Elf64_Shdr* table = section_table(bytes);
  // e_shstrndx is the index of the section holding the names, and each sh_name is a byte offset
  // into that section.
  const char* names = bytes.data() + table[header->e_shstrndx].sh_offset;
  for (int i = 0; i < header->e_shnum; ++i) {
    if (std::strcmp(names + table[i].sh_name, name) == 0) return &table[i];
  }
  return nullptr;
}

struct BrokenImage {
  const char* name;
  std::function<void(std::string&)> damage;
  std::string expected_error;
};

TEST_F(ImageDigestTest, ABrokenRuntimeIsRefusedWithWhy) {
  const ImageFixture image = unsigned_image(environment.root(), kProgram);
  // The helpers above cast to the 64-bit structures, so a 32-bit program must stop the test here.
  // The const_cast only serves a read.
  ASSERT_EQ(header_of(const_cast<std::string&>(image.bytes))->e_ident[EI_CLASS], ELFCLASS64);
  // Cut to 10 bytes, the file lacks the 16 identification bytes; cut to 40, it has those but not
  // the 64-byte header. An e_shoff of 2^64 - 9 plus the size of the table wraps round to a small
  // number, which a plain comparison of the sum would accept. The sizes 1025 and 8191 are each one
  // byte off the right ones.
  const BrokenImage cases[] = {
      {"not ELF", [](std::string& b) { b = "#!/bin/sh\necho not a program\n"; }, "not an ELF file"},
      {"shorter than the identification", [](std::string& b) { b.resize(10); }, "not an ELF file"},
      {"header cut short", [](std::string& b) { b.resize(40); }, "the ELF header is cut short"},
      {"another byte order", [](std::string& b) { b[EI_DATA] = ELFDATA2MSB; },
       "an ELF file of another byte order"},
      {"unknown class", [](std::string& b) { b[EI_CLASS] = 7; }, "an ELF file of unknown class"},
      {"section table beyond the end",
       [](std::string& b) { header_of(b)->e_shoff = b.size() - 10; },
       "section table outside the file"},
      {"section table offset that wraps around",
       [](std::string& b) { header_of(b)->e_shoff = ~std::uint64_t{0} - 8; },
       "section table outside the file"},
      {"too many sections for the file", [](std::string& b) { header_of(b)->e_shnum = 0xfff0; },
       "section table outside the file"},
      {"cut inside the section table",
       [](std::string& b) { b.resize(header_of(b)->e_shoff + 100); },
       "section table outside the file"},
      {"odd section header size", [](std::string& b) { header_of(b)->e_shentsize = 40; },
       "unexpected section header size"},
      {"extended section count", [](std::string& b) { header_of(b)->e_shnum = 0; },
       "the section count is not in the ELF header"},
      {"program headers outside", [](std::string& b) { header_of(b)->e_phoff = b.size(); },
       "program headers outside the file"},
      {"name table index out of range",
       [](std::string& b) { header_of(b)->e_shstrndx = header_of(b)->e_shnum; },
       "no section name table"},
      {"name table outside the file",
       [](std::string& b) { section_table(b)[header_of(b)->e_shstrndx].sh_offset = b.size(); },
       "no section name table"},
      {"a name outside its table",
       [](std::string& b) { section_named(b, ".sig_key")->sh_name = 0x7fffffff; },
       "a section name is outside its table"},
      {"signature section too large",
       [](std::string& b) { section_named(b, ".sha256_sig")->sh_size = 1025; },
       "section .sha256_sig has the wrong size"},
      {"key section too small",
       [](std::string& b) { section_named(b, ".sig_key")->sh_size = 8191; },
       "section .sig_key has the wrong size"},
      {"signature section without bytes",
       [](std::string& b) { section_named(b, ".sha256_sig")->sh_type = SHT_NOBITS; },
       "section .sha256_sig has the wrong size"},
      {"signature section beyond the end",
       [](std::string& b) { section_named(b, ".sha256_sig")->sh_offset = b.size() - 1000; },
       "section .sha256_sig lies outside the file"},
      {"signature section over the key",
       [](std::string& b) {
         // The signature then covers bytes 8 to 1031 of the key section, well inside the file, so
         // only the overlap is wrong.
         section_named(b, ".sha256_sig")->sh_offset = section_named(b, ".sig_key")->sh_offset + 8;
       },
       "the signature sections overlap"},
      {"signature section over the ELF header",
       [](std::string& b) { section_named(b, ".sha256_sig")->sh_offset = 16; },
       "the signature sections overlap other parts of the runtime"},
      {"key section over the program's code",
       [](std::string& b) {
         section_named(b, ".sig_key")->sh_offset = section_named(b, ".text")->sh_offset;
       },
       "the signature sections overlap other parts of the runtime"},
      {"another section beyond the end",
       [](std::string& b) { section_named(b, ".text")->sh_offset = b.size(); },
       "a section lies outside the file"},
      {"the key section missing",
       [](std::string& b) {
         Elf64_Shdr* key = section_named(b, ".sig_key");
         Elf64_Shdr* names = &section_table(b)[header_of(b)->e_shstrndx];
         // Index 7 is the final "y". The change keeps the name's length, so the string table stays
         // sound and only the lookup by name fails.
         b[names->sh_offset + key->sh_name + 7] = 'z';  // ".sig_kez"
       },
       "one of the two signature sections is missing"},
      {"the signature section twice",
       [](std::string& b) {
         Elf64_Shdr* key = section_named(b, ".sig_key");
         // With the signature's size, the renamed section passes as a second signature section, so
         // the repeated name is what gets refused and not the size.
         key->sh_size = 1024;
         key->sh_name = section_named(b, ".sha256_sig")->sh_name;
       },
       "section .sha256_sig appears twice"},
  };
  for (const BrokenImage& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that damages do not add up.
    std::string bytes = image.bytes;
    c.damage(bytes);
    webshell::Result<std::optional<ImageSections>> sections = sections_of(bytes);
    ASSERT_FALSE(sections.ok()) << "read as an image";
    EXPECT_EQ(sections.error(), c.expected_error);
  }
}

// The sections are found in the whole image, but the descriptor then leads to a copy cut off at
// payload_offset. Told the old size, image_digest must report the early end and not return a
// digest of fewer bytes.
TEST_F(ImageDigestTest, AFileThatShrinksWhileReadIsRefused) {
  ImageFixture image = unsigned_image(environment.root(), kProgram);
  webshell::Result<std::optional<ImageSections>> sections = sections_of(image.bytes);
  ASSERT_TRUE(sections.ok() && sections->has_value());
  const int fd = open_copy(image.bytes.substr(0, image.payload_offset));
  webshell::Result<ImageDigest> digest = image_digest(fd, image.bytes.size(), **sections);
  close(fd);
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error(), "the file ends early");
}

}  // namespace
