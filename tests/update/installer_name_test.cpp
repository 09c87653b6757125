/*
 * Runs clean_installer_name over a table of file names and compares either the cleaned name or the
 * exact error text. Each row becomes a test of its own, and its accepted flag decides which side
 * of the Result is read. The rows also fix the order of the steps: cutting the path, dropping
 * characters and trimming dots come before the suffix and the length are judged.
 */
#include "src/update/installer_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NameCase {
  std::string filename;
  std::string expected;  // the name, or the error text
  bool accepted;
};

// GoogleTest picks this up for the parameter, so a failing row is shown by its raw file name.
std::ostream& operator<<(std::ostream& out, const NameCase& c) {
  return out << "filename \"" << c.filename << "\"";
}

class InstallerNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(InstallerNameTest, CleansOrRefuses) {
  const NameCase& c = GetParam();
  const webshell::Result<std::string> result = clean_installer_name(c.filename);
  if (c.accepted) {
    // ASSERT rather than EXPECT: it leaves the test before *result is read from a refused name.
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, c.expected);
  } else {
    ASSERT_FALSE(result.ok()) << "accepted as " << *result;
    EXPECT_EQ(result.error(), c.expected);
  }
}

// With ".deb" this makes 124 + 4 = 128 characters, the longest name accepted; one more letter
// makes 129 and is refused.
const std::string k124Letters(124, 'a');

// A name that ends up empty or too long is a "bad installer name"; one that has characters left
// but no known suffix is an "unsupported installer kind". So ". .deb" loses its space, then its
// leading dots, and the remaining "deb" fails on the suffix, while "..." trims to nothing and
// fails as a bad name.
INSTANTIATE_TEST_SUITE_P(
    Names, InstallerNameTest,
    testing::Values(
        // Only the last component counts, either separator.
        NameCase{"C:\\Users\\me\\Downloads\\Setup 2.1.EXE", "Setup2.1.EXE", true},
        NameCase{"downloads/sub\\shell.deb", "shell.deb", true},
        NameCase{"a\\b/c.msi", "c.msi", true},
        NameCase{"../../etc/passwd", "unsupported installer kind", false},
        NameCase{"../../etc/shell.deb", "shell.deb", true},
        NameCase{"builds/", "bad installer name", false},
        NameCase{"builds\\", "bad installer name", false},
        NameCase{"", "bad installer name", false},
        // Dots are trimmed from both ends, not from the middle.
        NameCase{"..shell-1.0.deb..", "shell-1.0.deb", true},
        NameCase{"...", "bad installer name", false},
        NameCase{".exe", "unsupported installer kind", false},
        NameCase{". .deb", "unsupported installer kind", false},
        NameCase{"a..b.deb", "a..b.deb", true},
        // Characters outside the kept set are dropped, the rest keep order and case.
        NameCase{"a b.deb", "ab.deb", true}, NameCase{"Setup.EXE", "Setup.EXE", true},
        NameCase{"My_App-2.AppImage", "My_App-2.AppImage", true},
        NameCase{"x.APPIMAGE", "x.APPIMAGE", true}, NameCase{"x.Msi", "x.Msi", true},
        NameCase{"ins$t%a*l?l:e\"r<>|.exe", "installer.exe", true},
        NameCase{
            "\xD0\xBE\xD0\xB1\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xBB\xD0\xB5\xD0\xBD\xD0\xB8\xD0\xB5.deb",
            "unsupported installer kind", false},
        NameCase{"caf\xC3\xA9.deb", "caf.deb", true}, NameCase{"\t new\n.deb\r", "new.deb", true},
        NameCase{std::string("nul\0.deb", 8), "nul.deb", true},
        // The suffix must end the name.
        NameCase{"x.tar.gz", "unsupported installer kind", false},
        NameCase{"setup.exe.txt", "unsupported installer kind", false},
        NameCase{"deb", "unsupported installer kind", false}, NameCase{"x.deb.", "x.deb", true},
        // 1 to 128 characters, counted after cleaning.
        NameCase{std::string(130, 'a') + ".deb", "bad installer name", false},
        NameCase{k124Letters + ".deb", k124Letters + ".deb", true},
        NameCase{"a" + k124Letters + ".deb", "bad installer name", false},
        NameCase{"  " + k124Letters + " .deb", k124Letters + ".deb", true},
        NameCase{".." + k124Letters + ".deb..", k124Letters + ".deb", true},
        NameCase{"far/away/" + std::string(200, 'z') + "/" + k124Letters + ".deb",
                 k124Letters + ".deb", true}));

}  // namespace
