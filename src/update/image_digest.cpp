/*
 * Finds two reserved ELF sections in a file and hashes the file as if those sections were zero.
 * find_image_sections checks the identification bytes and picks the 32-bit or 64-bit reading of
 * the headers; find_sections then validates the tables and yields two offsets. image_digest takes
 * these offsets, so it has to be given the same descriptor and size they were found with. Reads go
 * through read_at at explicit offsets, so neither step depends on the descriptor's file position
 * or moves it.
 */
#include "src/update/image_digest.h"

#include <elf.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "src/update/file_digest.h"
#include "webshell/host/os_error.h"

namespace {

// A range of file bytes, [offset, offset + size).
struct Extent {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  // Extents that merely touch do not overlap: {0, 64} and {64, 10} fail on 64 < 64. The size tests
  // matter because an empty extent inside another, such as {10, 0} in {0, 64}, would otherwise
  // pass both comparisons.
  bool overlaps(const Extent& other) const {
    return size != 0 && other.size != 0 && offset < other.offset + other.size &&
           other.offset < offset + size;
  }
};

// Names beyond this are no runtime's: the table is read whole, so it is bounded.
constexpr std::uint64_t kMaxNameTable = 1 << 20;
constexpr std::size_t kBlockSize = 1 << 20;

webshell::Error unreadable(std::string why) {
  return webshell::make_error(std::move(why));
}

// Subtracts instead of adding, because offset + length taken from a header could wrap around: 2^64
// - 1 plus 2 gives 1, which would look small enough.
bool within(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

// Reads exactly `length` bytes at `offset`.
webshell::Result<void> read_at(int fd, std::uint64_t offset, void* buffer, std::size_t length) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    const ssize_t got = pread(fd, out, length, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return webshell::make_error(webshell::describe_os_error(errno));
    }
    // End of file before `length` bytes is an error; going on would loop forever, as pread keeps
    // returning 0 there.
    if (got == 0) return unreadable("the file ends early");
    out += got;
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::size_t>(got);
  }
  return {};
}

// Both ELF classes use the same field names, so one body serves both. An empty optional means
// there are no such sections, an error means the headers are unusable or inconsistent.
template <typename Ehdr, typename Shdr, typename Phdr>
webshell::Result<std::optional<ImageSections>> find_sections(int fd, std::uint64_t size) {
  Ehdr header{};
  if (size < sizeof header) return unreadable("the ELF header is cut short");
  TRY(read_at(fd, 0, &header, sizeof header));
  if (header.e_shoff == 0 || header.e_shnum == 0) {
    // Extended numbering keeps the count elsewhere; no runtime needs that many sections.
    if (header.e_shoff != 0) return unreadable("the section count is not in the ELF header");
    return std::optional<ImageSections>();
  }
  // The table is read straight into an array of Shdr, so the file's entry size has to equal the
  // struct's.
  if (header.e_shentsize != sizeof(Shdr)) return unreadable("unexpected section header size");
  const Extent table{header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Shdr)};
  if (!within(table.offset, table.size, size)) return unreadable("section table outside the file");
  // Parts of the file that no section header need describe, but which the two zeroed ranges must
  // still not cover.
  std::vector<Extent> reserved = {{0, sizeof header}, table};
  if (header.e_phnum != 0) {
    if (header.e_phentsize != sizeof(Phdr)) return unreadable("unexpected program header size");
    const Extent programs{header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Phdr)};
    if (!within(programs.offset, programs.size, size)) {
      return unreadable("program headers outside the file");
    }
    reserved.push_back(programs);
  }

  std::vector<Shdr> sections(header.e_shnum);
  TRY(read_at(fd, header.e_shoff, sections.data(), table.size));
  // Without a name table no section can be recognised by name, so this counts as having none.
  if (header.e_shstrndx == SHN_UNDEF) return std::optional<ImageSections>();
  if (header.e_shstrndx >= header.e_shnum) return unreadable("no section name table");
  const Shdr& names_header = sections[header.e_shstrndx];
  // The size is checked before the string is allocated, so a header cannot ask for an arbitrarily
  // large buffer.
  if (names_header.sh_type != SHT_STRTAB || names_header.sh_size > kMaxNameTable ||
      !within(names_header.sh_offset, names_header.sh_size, size)) {
    return unreadable("no section name table");
  }
  std::string names(names_header.sh_size, '\0');
  TRY(read_at(fd, names_header.sh_offset, names.data(), names.size()));

  std::optional<Extent> signature;
  std::optional<Extent> key;
  std::vector<Extent> others;
  for (const Shdr& section : sections) {
    if (section.sh_name >= names.size()) return unreadable("a section name is outside its table");
    // A name runs from its offset to the next NUL. Without one inside the table, the length
    // computed below would be meaningless.
    const std::size_t end = names.find('\0', section.sh_name);
    if (end == std::string::npos) return unreadable("a section name is not terminated");
    const std::string_view name(names.data() + section.sh_name, end - section.sh_name);
    // A NOBITS section has a size in memory but occupies no file bytes, so it counts as empty here
    // and can neither lie outside the file nor overlap anything.
    const Extent extent{section.sh_offset, section.sh_type == SHT_NOBITS ? 0 : section.sh_size};
    std::optional<Extent>* ours = name == kImageSignatureSection ? &signature
                                  : name == kImageKeySection     ? &key
                                                                 : nullptr;
    if (ours == nullptr) {
      if (extent.size != 0 && !within(extent.offset, extent.size, size)) {
        return unreadable("a section lies outside the file");
      }
      // Kept for later, since the two signature sections may come after this one in the table.
      others.push_back(extent);
      continue;
    }
    // The sizes have to match exactly because image_digest is handed offsets alone and works with
    // these constants.
    const std::uint64_t expected = ours == &signature ? kImageSignatureSize : kImageKeySize;
    if (ours->has_value()) return unreadable("section " + std::string(name) + " appears twice");
    if (section.sh_type == SHT_NOBITS || section.sh_size != expected) {
      return unreadable("section " + std::string(name) + " has the wrong size");
    }
    if (!within(extent.offset, extent.size, size)) {
      return unreadable("section " + std::string(name) + " lies outside the file");
    }
    *ours = extent;
  }
  if (!signature && !key) return std::optional<ImageSections>();
  if (!signature || !key) return unreadable("one of the two signature sections is missing");
  // The zeroed bytes are left out of what is signed, so they must hold nothing else.
  if (signature->overlaps(*key)) return unreadable("the signature sections overlap");
  others.insert(others.end(), reserved.begin(), reserved.end());
  for (const Extent& other : others) {
    if (signature->overlaps(other) || key->overlaps(other)) {
      return unreadable("the signature sections overlap other parts of the runtime");
    }
  }
  return std::optional<ImageSections>(ImageSections{signature->offset, key->offset});
}

}  // namespace

webshell::Result<std::optional<ImageSections>> find_image_sections(int fd, std::uint64_t size) {
  unsigned char ident[EI_NIDENT] = {};
  if (size < EI_NIDENT) return unreadable("not an ELF file");
  TRY(read_at(fd, 0, ident, sizeof ident));
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) return unreadable("not an ELF file");
  // Header fields are used as read, without byte swapping, so the file's order must be the
  // machine's.
  const unsigned char native = G_BYTE_ORDER == G_LITTLE_ENDIAN ? ELFDATA2LSB : ELFDATA2MSB;
  if (ident[EI_DATA] != native) return unreadable("an ELF file of another byte order");
  if (ident[EI_CLASS] == ELFCLASS64)
    return find_sections<Elf64_Ehdr, Elf64_Shdr, Elf64_Phdr>(fd, size);
  if (ident[EI_CLASS] == ELFCLASS32)
    return find_sections<Elf32_Ehdr, Elf32_Shdr, Elf32_Phdr>(fd, size);
  return unreadable("an ELF file of unknown class");
}

webshell::Result<ImageDigest> image_digest(int fd, std::uint64_t size,
                                           const ImageSections& sections) {
  const Extent signature{sections.signature_offset, kImageSignatureSize};
  const Extent key{sections.key_offset, kImageKeySize};
  std::string signature_bytes(kImageSignatureSize, '\0');

  Sha256 checksum;
  std::vector<unsigned char> block(kBlockSize);
  std::uint64_t offset = 0;
  webshell::Result<void> read_result;
  while (offset < size) {
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, size - offset));
    read_result = read_at(fd, offset, block.data(), length);
    if (!read_result.ok()) break;
    const Extent here{offset, length};
    // A section may straddle two blocks, so only the part inside this block is handled. With a
    // signature at 1048000, the first block (ending at 1048576) supplies 576 bytes, and the second
    // puts the remaining 448 at index 576 of signature_bytes.
    for (const Extent* section : {&signature, &key}) {
      if (!here.overlaps(*section)) continue;
      const std::uint64_t from = std::max(offset, section->offset);
      const std::uint64_t to = std::min(offset + length, section->offset + section->size);
      // The signature has to be copied out before the memset below wipes it from the block; the
      // key's bytes are just zeroed.
      if (section == &signature) {
        std::memcpy(signature_bytes.data() + (from - section->offset),
                    block.data() + (from - offset), to - from);
      }
      std::memset(block.data() + (from - offset), 0, to - from);
    }
    checksum.add(block.data(), length);
    offset += length;
  }
  // A failed read ends the loop early, so this must come before the digest of a partial file could
  // be returned.
  TRY(std::move(read_result));
  ImageDigest digest;
  digest.sha256_hex = checksum.hex();
  // A signature filling all 1024 bytes has no NUL; find then gives npos and substr keeps
  // everything. A section starting with NUL gives an empty string.
  digest.signature = signature_bytes.substr(0, signature_bytes.find('\0'));
  return digest;
}
