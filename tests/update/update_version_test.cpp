// The versions of updates: the order of semantic versions and of Debian versions on their awkward
// cases, the readers on real files (squashfs made by mksquashfs, packages made by dpkg-deb), and
// the refusal of an older one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "src/update/deb_version.h"
#include "src/update/image_info.h"
#include "src/update/update_version.h"
#include "tests/update/private_environment.h"
#include "tests/update/update_fixtures.h"
#include "webshell/core/semver.h"

namespace fs = std::filesystem;

namespace {

// Reduces a comparison result to -1, 0 or 1, so the tables need not depend on how large a value
// the comparison returns.
int sign(int value) {
  return value < 0 ? -1 : value > 0 ? 1 : 0;
}

// The pairs are compared in both directions, so one row also checks the mirrored result: "0.9.0"
// against "1.0.0" must give -1, and swapped 1.
TEST(SemanticVersionOrderTest, FollowsThePrecedenceRules) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {
      {"1.0.0", "1.0.0", 0},
      {"0.9.0", "1.0.0", -1},
      {"1.10.0", "1.9.0", 1},  // numbers, not texts
      {"1.0.10", "1.0.9", 1},
      {"2.0.0", "1.99.99", 1},
      {"1.0.0-rc.1", "1.0.0", -1},                // a pre-release before its release
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},       // a prefix first
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // digits before letters
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},  // numeric identifiers as numbers
      {"1.0.0-rc.1", "1.0.0-rc.1", 0},
      {"1.0.0-RC", "1.0.0-rc", -1},  // ASCII order
      {"1.0.0-a-b", "1.0.0-a", 1},
      {"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000", -1},  // any length
      {"1.0.0+build.2", "1.0.0+build.1", 0},  // build metadata does not count
      {"1.0.0-rc.1+x", "1.0.0-rc.1", 0},
  };
  for (const Case& c : cases) {
    auto a = webshell::SemVer::parse(c.a);
    auto b = webshell::SemVer::parse(c.b);
    // Stops the test here, because the lines below dereference both results.
    ASSERT_TRUE(a.ok() && b.ok()) << c.a << " " << c.b;
    EXPECT_EQ(sign(webshell::compare_precedence(*a, *b)), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(webshell::compare_precedence(*b, *a)), -c.order) << c.b << " vs " << c.a;
  }
}

// The function under test answers just "is lower", so false stands for equal as well as higher:
// "1.0.0" against itself and "1.10" against "1.9" both expect it. In "9.9" against "1:0.1" the
// missing epoch counts as 0, which decides the order before 9.9 and 0.1 are looked at.
TEST(DebianVersionOrderTest, IsDpkgsOrder) {
  struct Case {
    const char* version;
    const char* other;
    bool lower;
  };
  const Case cases[] = {
      {"0.9.0", "1.0.0", true},       {"1.0.0", "1.0.0", false},
      {"1.0.0~rc.1", "1.0.0", true},  // a tilde sorts before everything, the end included
      {"1.0.0", "1.0.0+b1", true},    {"1.0", "1.0.0", true},
      {"1.0.0-1", "1.0.0-2", true},                            // the revision
      {"1.0.0-10", "1.0.0-9", false}, {"9.9", "1:0.1", true},  // the epoch first
      {"1.0.0a", "1.0.0", false},     {"1.10", "1.9", false},
  };
  for (const Case& c : cases) {
    // The Result keeps a refused version apart from the answer false; the loop over bad versions
    // below relies on that.
    webshell::Result<bool> lower = deb_version_is_lower(c.version, c.other);
    ASSERT_TRUE(lower.ok()) << lower.error();
    EXPECT_EQ(*lower, c.lower) << c.version << " < " << c.other;
  }
  // Nothing that dpkg could read as an option, or that is no version, reaches it.
  for (const char* bad : {"--help", "", "x1.0", "1.0 2", "1.0;rm"}) {
    EXPECT_FALSE(deb_version_is_lower(bad, "1.0.0").ok()) << bad;
    EXPECT_FALSE(looks_like_deb_version(bad)) << bad;
  }
}

// Turns bytes held in memory into open descriptors, which is what the readers take. The fixture
// owns the descriptors and closes them after the test body, so tests pass them on without closing
// them.
class VersionReaderTest : public testing::Test {
 protected:
  int open_bytes(const std::string& bytes) {
    // The counter gives file-1, file-2 and so on, so a descriptor opened earlier in a test is not
    // affected by the bytes of a later call.
    const fs::path path = environment.root() / ("file-" + std::to_string(++m_files));
    write_file(path, bytes);
    // O_CLOEXEC keeps the descriptor out of the tools that later fixture calls start.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // An ASSERT here would not compile, since it returns without a value and this function returns
    // an int.
    EXPECT_GE(fd, 0);
    m_fds.push_back(fd);
    return fd;
  }
  // Runs before the members are destroyed, so the files are closed while the environment they lie
  // in still exists.
  void TearDown() override {
    for (int fd : m_fds) close(fd);
  }
  // The program that images are built from. It has to be a 64-bit ELF file, or the reader would
  // turn the image down as it does in the "no ELF" case.
  std::string program() const { return "/bin/true"; }

  PrivateEnvironment environment;

 private:
  int m_files = 0;
  std::vector<int> m_fds;
};

TEST_F(VersionReaderTest, AnImageGivesItsIdentifierAndVersion) {
  const ImageFixture image = unsigned_image(environment.root(), program(), "1.1.0-rc.1");
  webshell::Result<ImageInfo> info = read_image_info(open_bytes(image.bytes));
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->identifier, kFixtureIdentifier);
  // The entry's own group, not another's.
  EXPECT_EQ(info->version, "1.1.0-rc.1");

  // The main group now lacks the key, but the fixture's other group still says 0.0.1. Expecting
  // nullopt shows that the reader does not fall back to it.
  const ImageFixture none = unsigned_image(environment.root(), program(), "");
  info = read_image_info(open_bytes(none.bytes));
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->version, std::nullopt);
}

TEST_F(VersionReaderTest, WhatIsNoImageOfOneApplicationIsDescribed) {
  const ImageFixture image = unsigned_image(environment.root(), program());
  const std::string program_bytes = image.bytes.substr(0, image.payload_offset);
  struct Case {
    const char* what;
    std::string bytes;
    const char* why;
  };
  // The cases break one layer after another. The script line moves the ELF header away from offset
  // 0; the 5000 'x' bytes leave a good program with no squashfs behind it; the cut at 200 bytes
  // keeps the 96-byte squashfs superblock but loses the tables it points to.
  const Case cases[] = {
      {"no ELF", "#!/bin/sh\n" + image.bytes, "not an application image (no 64-bit ELF runtime)"},
      {"no squashfs", program_bytes + std::string(5000, 'x'),
       "not an application image (no squashfs after the runtime)"},
      {"a cut squashfs", image.bytes.substr(0, image.payload_offset + 200),
       "its squashfs cannot be read"},
  };
  for (const Case& c : cases) {
    webshell::Result<ImageInfo> info = read_image_info(open_bytes(c.bytes));
    ASSERT_FALSE(info.ok()) << c.what;
    EXPECT_EQ(info.error(), c.why) << c.what;
  }
}

TEST_F(VersionReaderTest, APackageGivesItsVersion) {
  // The second version has an epoch, a tilde, a plus and a revision at once, so a reader that
  // drops or splits off a part of it fails.
  for (const char* version : {"1.0.0", "1:2.0~rc.1+b3-4"}) {
    const PackageFixture package = unsigned_package(environment.root(), version);
    webshell::Result<std::string> read = read_deb_version(open_bytes(package.bytes));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, version);
  }
  // These eight bytes are the ar magic alone, a well-formed archive with no members, so the error
  // is about the missing control part and not about the format.
  webshell::Result<std::string> none = read_deb_version(open_bytes("!<arch>\n"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "the package has no control part");
}

TEST_F(VersionReaderTest, AnOlderUpdateIsRefusedWithBothVersions) {
  const RunningVersion running{"1.0.0", "1.0.0"};
  struct Case {
    const char* image_version;
    const char* package_version;
    bool refused;
  };
  // The two columns spell one release for two orderings. The pre-release needs a tilde in the
  // package, because Debian would read "1.0.0-rc.1" as version 1.0.0 with revision rc.1, which is
  // higher than 1.0.0. "+rebuilt" is equal to 1.0.0 as a semantic version and higher as a Debian
  // one, and neither is refused.
  const Case cases[] = {
      {"1.0.0", "1.0.0", false},  // the same release issued again
      {"1.0.0+rebuilt", "1.0.0+rebuilt", false},
      {"1.1.0", "1.1.0", false},
      {"0.9.0", "0.9.0", true},
      {"1.0.0-rc.1", "1.0.0~rc.1", true},
  };
  // Both kinds of update share this prefix; the update's own version follows in the spelling of
  // its column.
  const std::string older = "the update is older than this version (1.0.0): ";
  for (const Case& c : cases) {
    const ImageFixture image = unsigned_image(environment.root(), program(), c.image_version);
    webshell::Result<void> image_check =
        check_update_version(Handover::ApplicationImage, open_bytes(image.bytes), running);
    const PackageFixture package = unsigned_package(environment.root(), c.package_version);
    webshell::Result<void> package_check =
        check_update_version(Handover::PackageOpener, open_bytes(package.bytes), running);
    if (!c.refused) {
      EXPECT_TRUE(image_check.ok()) << c.image_version << ": " << image_check.error();
      EXPECT_TRUE(package_check.ok()) << c.package_version << ": " << package_check.error();
      continue;
    }
    ASSERT_FALSE(image_check.ok()) << c.image_version;
    ASSERT_FALSE(package_check.ok()) << c.package_version;
    EXPECT_EQ(image_check.error(), older + c.image_version);
    EXPECT_EQ(package_check.error(), older + c.package_version);
  }
  // No version to compare: refused as well.
  const ImageFixture none = unsigned_image(environment.root(), program(), "");
  webshell::Result<void> check =
      check_update_version(Handover::ApplicationImage, open_bytes(none.bytes), running);
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error(),
            "the update has no version that can be read (its desktop entry has no "
            "X-AppImage-Version)");
  // The fixture writes the version text unchecked, so "v2" reaches the check as it is and the
  // error can quote it.
  const ImageFixture odd = unsigned_image(environment.root(), program(), "v2");
  check = check_update_version(Handover::ApplicationImage, open_bytes(odd.bytes), running);
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error(),
            "the update has no version that can be read (not a semantic version: v2)");
  // An installer program of another system is not looked at.
  EXPECT_TRUE(check_update_version(Handover::InstallerProgram, open_bytes("MZ"), running).ok());
}

}  // namespace
