/*
 * Feeds package files to read_deb_origin_signature and write_deb_signed_data through real file
 * descriptors. One test takes packages from the shared fixtures; the others use archives assembled
 * here byte by byte, so that members can be missing, doubled or out of order. The fixture writes
 * the bytes to one file under its private root, opens it, makes the call and closes it again.
 * Expected results are plain strings, with errors marked by "error: ".
 */
#include "src/update/deb_signature.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tests/update/private_environment.h"
#include "tests/update/update_fixtures.h"

namespace fs = std::filesystem;

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// An ar archive of these members, in the common format, written out by the test itself so that
// any order can be made.
std::string ar_archive(const Members& members) {
  std::string archive = "!<arch>\n";
  for (const auto& [name, content] : members) {
    // The fields take 16, 12, 6, 6, 8 and 10 characters and the closing pair two more, which makes
    // 60; the last byte is for the terminator that snprintf adds.
    char header[61];
    std::snprintf(header, sizeof header, "%-16s%-12d%-6d%-6d%-8s%-10zu`\n", name.c_str(), 0, 0, 0,
                  "100644", content.size());
    // The explicit length keeps that terminator out of the archive.
    archive.append(header, 60);
    archive += content;
    // Members start at even offsets in an ar archive, so odd content gets one filler byte that the
    // size field does not count. "control bytes" has 13 bytes and is followed by one.
    if (content.size() % 2 != 0) archive += '\n';
  }
  return archive;
}

class DebSignatureTest : public testing::Test {
 protected:
  // Every call overwrites the same package.deb, and the caller must close the descriptor it gets.
  int open_copy(const std::string& bytes) {
    const fs::path file = environment.root() / "package.deb";
    write_file(file, bytes);
    return open(file.c_str(), O_RDONLY | O_CLOEXEC);
  }

  webshell::Result<std::optional<std::string>> signature_of(const std::string& bytes) {
    const int fd = open_copy(bytes);
    webshell::Result<std::optional<std::string>> signature = read_deb_origin_signature(fd);
    close(fd);
    return signature;
  }

  // What is signed, as the shell hands it to the verifier.
  std::string signed_data_of(const std::string& bytes) {
    const int fd = open_copy(bytes);
    const fs::path out_path = environment.root() / "signed-data";
    // O_TRUNC matters because a test may call this more than once: without it the tail of a longer
    // earlier output would remain behind a shorter one.
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    webshell::Result<void> written = write_deb_signed_data(fd, out);
    close(out);
    close(fd);
    // The output file is read only after a successful write, so whatever a failed call left there
    // never reaches a comparison.
    return written.ok() ? read_file(out_path) : "error: " + written.error();
  }

  PrivateEnvironment environment;
};

TEST_F(DebSignatureTest, ReadsAPackageAsDpkgDebAndArMakeIt) {
  const PackageFixture package = unsigned_package(environment.root());
  // The result has two layers: the outer one says whether the archive could be read, the inner
  // optional whether it holds an origin signature. An unsigned package is a success with an empty
  // inside.
  webshell::Result<std::optional<std::string>> none = signature_of(package.bytes);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(signed_data_of(package.bytes), package.signed_data);

  const std::string signed_package =
      with_origin_signature(environment.root(), package.bytes, "the signature\n");
  webshell::Result<std::optional<std::string>> signature = signature_of(signed_package);
  ASSERT_TRUE(signature.ok()) << signature.error();
  EXPECT_EQ(*signature, std::optional<std::string>("the signature\n"));
  // Adding the signature must not change the signed bytes, or a signature could never match the
  // package that carries it.
  EXPECT_EQ(signed_data_of(signed_package), package.signed_data);
}

struct MembersCase {
  const char* name;
  Members members;
  std::string expected;  // the signature, "none", or "error: <text>"
};

// Each row lists members in file order and names the outcome. Once the data member has passed,
// another signature such as "_gpgmaint" may stand beside the origin signature, while a member like
// "README" is refused, as is a second "_gpgorigin".
TEST_F(DebSignatureTest, TakesTheMembersInOrderOnly) {
  const std::string order = "the package's members are missing or out of order";
  const std::pair<std::string, std::string> version{"debian-binary", "2.0\n"};
  const std::pair<std::string, std::string> control{"control.tar.xz", "control bytes"};
  const std::pair<std::string, std::string> data{"data.tar.zst", "data bytes!"};
  const std::pair<std::string, std::string> origin{"_gpgorigin", "SIG"};
  const MembersCase cases[] = {
      {"signed", {version, control, data, origin}, "SIG"},
      {"unsigned", {version, control, data}, "none"},
      {"other signatures beside", {version, control, data, {"_gpgmaint", "M"}, origin}, "SIG"},
      {"names ending in a slash",
       {{"debian-binary/", "2.0\n"},
        {"control.tar.gz/", "c"},
        {"data.tar.gz/", "d"},
        {"_gpgorigin/", "SIG"}},
       "SIG"},
      {"no version member", {control, data, origin}, "error: " + order},
      {"control and data swapped", {version, data, control, origin}, "error: " + order},
      {"signature before the data", {version, control, origin, data}, "error: " + order},
      {"no data member", {version, control}, "error: " + order},
      {"nothing at all", {}, "error: " + order},
      {"a member in between", {version, {"extra", "x"}, control, data, origin}, "error: " + order},
      {"a member after the data",
       {version, control, data, {"README", "x"}, origin},
       "error: an unexpected member after the data"},
      {"two origin signatures",
       {version, control, data, origin, origin},
       "error: two origin signatures"},
      {"a signature too large to be one",
       {version, control, data, {"_gpgorigin", std::string(70000, 'x')}},
       "error: the origin signature is too large"},
  };
  for (const MembersCase& c : cases) {
    SCOPED_TRACE(c.name);
    webshell::Result<std::optional<std::string>> signature = signature_of(ar_archive(c.members));
    // Three outcomes fold into one string: an error, "none" for a readable archive without a
    // signature, or the signature itself.
    const std::string got =
        !signature.ok() ? "error: " + signature.error() : signature->value_or("none");
    EXPECT_EQ(got, c.expected);
  }
  // The signed data is the content of the three members joined in order, with no headers and no
  // filler: the odd-sized "control bytes" runs straight into "data bytes!".
  EXPECT_EQ(signed_data_of(ar_archive({version, control, data, origin})),
            "2.0\ncontrol bytesdata bytes!");
  EXPECT_EQ(signed_data_of(ar_archive({version, data, control, origin})), "error: " + order);
}

TEST_F(DebSignatureTest, AFileThatIsNoArchiveIsRefused) {
  // The first text lacks the archive's opening line; the second has it but breaks off inside the
  // first member header.
  for (const std::string& bytes : {std::string("#!/bin/sh\n"), std::string("!<arch>\nshort")}) {
    SCOPED_TRACE(bytes);
    EXPECT_FALSE(signature_of(bytes).ok());
  }
}

}  // namespace
