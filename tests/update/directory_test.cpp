/*
 * Checks which directory velto_update_begin accepts for downloads and what it does with one that
 * it refuses. Each test arranges the place under a private root, calls begin and then looks at the
 * answer, the file system and the slot. The slot is filled with an earlier download first, so a
 * refusal can be seen to change nothing. The slot's mutex is held only around direct reads and
 * writes of its fields, and not across a call to begin.
 */
#include "src/update/directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "src/update/download.h"
#include "tests/update/private_environment.h"

namespace fs = std::filesystem;

namespace {

// An owner other than root, which is the user that the one test using it has to run as.
constexpr uid_t kNobody = 65534;

mode_t permissions_of(const fs::path& path) {
  // lstat reports on a link itself instead of its target. The mask 07777 keeps the sticky bit, so
  // that 01777 and 0777 remain different results.
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

bool is_empty_directory(const fs::path& path) {
  return fs::is_empty(path);
}

class UpdateDirectoryTest : public testing::Test {
 protected:
  // A slot that holds an earlier download, so a refused begin can be seen
  // to leave it alone.
  void SetUp() override {
    // The guard ends with this method, so the mutex is free again when a test calls
    // velto_update_begin.
    std::lock_guard lock(slot.mutex);
    slot.path = "/earlier/download.deb";
    slot.total = 77;
    slot.received = 11;
  }

  // Takes the slot's mutex itself, so a test must not hold it when calling this or expect_refused.
  void expect_slot_unchanged() {
    std::lock_guard lock(slot.mutex);
    EXPECT_EQ(slot.path, fs::path("/earlier/download.deb"));
    EXPECT_EQ(slot.total, 77u);
    EXPECT_EQ(slot.received, 11u);
  }

  // A failed assertion here returns from this helper only; the calling test goes on with its own
  // checks.
  void expect_refused() {
    const webshell::Result<std::string> result = velto_update_begin(slot, "Setup.deb", 5);
    ASSERT_FALSE(result.ok()) << "accepted: " << *result;
    EXPECT_EQ(result.error(), kUnusableUpdateDirectory);
    expect_slot_unchanged();
  }

  PrivateEnvironment environment;
  UpdateSlot slot;
};

TEST_F(UpdateDirectoryTest, IsCreatedForTheOwnerOnly) {
  // With a mask of 022 an ordinary directory would come out as 0755, so 0700 shows that begin asks
  // for the narrower mode itself. The mask belongs to the whole process and is put back before any
  // assertion can leave the test.
  const mode_t old_mask = umask(022);
  const webshell::Result<std::string> result = velto_update_begin(slot, "Setup.deb", 0);
  umask(old_mask);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, (environment.update_directory() / "Setup.deb").string());
  EXPECT_EQ(permissions_of(environment.update_directory()), 0700u);
}

TEST_F(UpdateDirectoryTest, IsCreatedWithItsMissingParents) {
  const fs::path tmpdir = environment.root() / "not" / "yet" / "there";
  setenv("TMPDIR", tmpdir.c_str(), 1);
  const webshell::Result<std::string> result = velto_update_begin(slot, "Setup.deb", 0);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, (tmpdir / "velto-update" / "Setup.deb").string());
  EXPECT_TRUE(fs::is_regular_file(tmpdir / "velto-update" / "Setup.deb"));
  // Masking with 077 looks at the group and other bits alone, both for the directory and for a
  // parent that begin had to make.
  EXPECT_EQ(permissions_of(tmpdir / "velto-update") & 077, 0u);
  EXPECT_EQ(permissions_of(environment.root() / "not") & 077, 0u);
}

TEST_F(UpdateDirectoryTest, AnExistingPrivateDirectoryIsUsedAsItIs) {
  fs::create_directory(environment.update_directory());
  // Others may read this directory but not write to it, which is accepted, and begin does not
  // tighten it to 0700. chmod sets the mode because the process mask would filter one given at
  // creation.
  chmod(environment.update_directory().c_str(), 0755);
  const webshell::Result<std::string> result = velto_update_begin(slot, "Setup.deb", 0);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(permissions_of(environment.update_directory()), 0755u);
}

TEST_F(UpdateDirectoryTest, ASymbolicLinkIsRefusedAndNothingIsWrittenThrough) {
  const fs::path elsewhere = environment.root() / "elsewhere";
  fs::create_directory(elsewhere);
  // The target is private and belongs to this user, so the link itself is the only reason left for
  // a refusal.
  chmod(elsewhere.c_str(), 0700);
  fs::create_directory_symlink(elsewhere, environment.update_directory());
  expect_refused();
  EXPECT_TRUE(is_empty_directory(elsewhere));
}

TEST_F(UpdateDirectoryTest, ADirectoryOfAnotherUserIsRefused) {
  // Giving a directory to another user takes root's rights. The mode stays at 0700, so ownership
  // alone decides this case.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
  fs::create_directory(environment.update_directory());
  chmod(environment.update_directory().c_str(), 0700);
  ASSERT_EQ(chown(environment.update_directory().c_str(), kNobody, kNobody), 0);
  expect_refused();
  EXPECT_TRUE(is_empty_directory(environment.update_directory()));
}

TEST_F(UpdateDirectoryTest, ADirectoryOthersCanWriteIsRefusedAndLeftAlone) {
  // Each mode lets the group or others write: 0720 just the group, 0703 just others. In 01777 the
  // sticky bit is set too, and it does not make the directory acceptable.
  for (mode_t mode : {0770, 0720, 0703, 0777, 01777}) {
    SCOPED_TRACE(testing::Message() << "mode " << std::oct << mode);
    fs::create_directory(environment.update_directory());
    chmod(environment.update_directory().c_str(), mode);
    expect_refused();
    EXPECT_TRUE(is_empty_directory(environment.update_directory()));
    EXPECT_EQ(permissions_of(environment.update_directory()), mode);
    // The directory has to go so that the next round can create it afresh with its own mode.
    fs::remove(environment.update_directory());
  }
}

TEST_F(UpdateDirectoryTest, AFileInItsPlaceIsRefused) {
  write_file(environment.update_directory(), "not a directory");
  expect_refused();
  EXPECT_EQ(read_file(environment.update_directory()), "not a directory");
}

TEST_F(UpdateDirectoryTest, AParentThatIsAFileIsDescribed) {
  write_file(environment.root() / "file", "");
  setenv("TMPDIR", (environment.root() / "file").c_str(), 1);
  const webshell::Result<std::string> result = velto_update_begin(slot, "Setup.deb", 0);
  ASSERT_FALSE(result.ok());
  // This is the system's own error text, not kUnusableUpdateDirectory: the path could not be made
  // at all, whereas that constant answers for something unsuitable found in place.
  EXPECT_EQ(result.error(), "Not a directory (os error 20)");
  expect_slot_unchanged();
}

TEST_F(UpdateDirectoryTest, LiesInTheSystemTemporaryDirectory) {
  EXPECT_EQ(update_directory_path(), environment.update_directory());
  // A trailing slash must not double the separator. Further down, an unset and an empty TMPDIR
  // both fall back to /tmp.
  setenv("TMPDIR", "/some/where/", 1);
  EXPECT_EQ(update_directory_path(), fs::path("/some/where/velto-update"));
  unsetenv("TMPDIR");
  EXPECT_EQ(update_directory_path(), fs::path("/tmp/velto-update"));
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(update_directory_path(), fs::path("/tmp/velto-update"));
}

TEST_F(UpdateDirectoryTest, APathThatIsNotUtf8IsAnsweredWithReplacementCharacters) {
  // A lone 0xE9 byte is not valid UTF-8. The answer carries U+FFFD in its place, the bytes EF BF
  // BD, so it no longer names the file, and later steps depend on the path in the slot.
  const fs::path tmpdir = environment.root() / "caf\xE9";
  setenv("TMPDIR", tmpdir.c_str(), 1);
  const webshell::Result<std::string> result = velto_update_begin(slot, "Setup.deb", 0);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, environment.root().string() + "/caf\xEF\xBF\xBD/velto-update/Setup.deb");
  EXPECT_TRUE(fs::is_regular_file(tmpdir / "velto-update" / "Setup.deb"));
  std::lock_guard lock(slot.mutex);
  EXPECT_EQ(slot.path, tmpdir / "velto-update" / "Setup.deb") << "the slot keeps the real bytes";
}

}  // namespace
