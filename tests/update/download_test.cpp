/*
 * Follows a download through velto_update_begin and velto_update_chunk, with real files under a
 * private root. Begin checks the name, creates or empties the file and fills the slot; each chunk
 * is decoded, appended to the slot's file and added to the running count that it answers. The
 * tests look at the file, the slot and the answer together, because a refused or failed command
 * must leave the count alone. Links, removed files, a file-size limit and a full disk supply the
 * system failures.
 */
#include "src/update/download.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "tests/update/private_environment.h"

namespace fs = std::filesystem;

namespace {

// The same seed gives the same bytes on every run, so a failure here can be repeated.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& b : bytes) b = static_cast<char>(random());
  return bytes;
}

class UpdateDownloadTest : public testing::Test {
 protected:
  // For steps that are expected to work: a failure is recorded and an empty string returned, so
  // the test continues instead of reading a missing value.
  std::string begin(const std::string& filename, std::uint64_t total) {
    webshell::Result<std::string> result = velto_update_begin(slot, filename, total);
    EXPECT_TRUE(result.ok()) << filename << ": " << result.error();
    return result.ok() ? *result : std::string();
  }

  webshell::Result<std::uint64_t> chunk(std::string_view data) {
    return velto_update_chunk(webshell::AppHandle(), slot, data);
  }

  std::uint64_t received() {
    // The count is copied out under the lock, so this must not be called while the test holds
    // slot.mutex.
    std::lock_guard lock(slot.mutex);
    return slot.received;
  }

  PrivateEnvironment environment;
  UpdateSlot slot;
};

TEST_F(UpdateDownloadTest, BeginCreatesAnEmptyFileAndFillsTheSlot) {
  const std::string answer = begin("Setup.EXE", 4096);
  const fs::path expected = environment.update_directory() / "Setup.EXE";
  EXPECT_EQ(answer, expected.string());
  EXPECT_TRUE(fs::is_regular_file(expected));
  EXPECT_EQ(fs::file_size(expected), 0u);
  std::lock_guard lock(slot.mutex);
  EXPECT_EQ(slot.path, expected);
  EXPECT_EQ(slot.total, 4096u);
  EXPECT_EQ(slot.received, 0u);
}

TEST_F(UpdateDownloadTest, BeginGivesANewFileTheDefaultPermissions) {
  // A new file usually asks for 0666, and 0666 without the bits of 027 is 0640. The narrow 0700 of
  // the directory is thus not carried over to the file.
  const mode_t old_mask = umask(027);
  begin("Setup.deb", 0);
  umask(old_mask);
  EXPECT_EQ(fs::status(environment.update_directory() / "Setup.deb").permissions(),
            fs::perms(0640));
}

TEST_F(UpdateDownloadTest, BeginEmptiesAFileOfTheSameName) {
  fs::create_directory(environment.update_directory());
  // The directory must be closed to other writers, or begin would refuse it before it came to the
  // file.
  fs::permissions(environment.update_directory(), fs::perms(0700));
  write_file(environment.update_directory() / "Setup.deb", "left from an earlier run");
  begin("Setup.deb", 0);
  EXPECT_EQ(fs::file_size(environment.update_directory() / "Setup.deb"), 0u);
}

struct RefusedName {
  std::string filename;
  std::string error;
};

TEST_F(UpdateDownloadTest, ABadNameWritesNothingAndKeepsTheSlot) {
  // A download with three bytes received gives the slot values that a reset would visibly destroy.
  const std::string earlier = begin("earlier.deb", 9);
  ASSERT_TRUE(chunk("QUJD").ok());
  // The path that climbs out is refused for its kind, since "passwd" has no installer ending.
  // "builds/" has nothing after the slash, and ".exe" is an ending with no name in front.
  for (const RefusedName& refused :
       {RefusedName{"../../etc/passwd", "unsupported installer kind"},
        RefusedName{std::string(130, 'a') + ".deb", "bad installer name"},
        RefusedName{".exe", "unsupported installer kind"},
        RefusedName{"builds/", "bad installer name"},
        RefusedName{"x.tar.gz", "unsupported installer kind"}}) {
    const webshell::Result<std::string> result = velto_update_begin(slot, refused.filename, 5);
    ASSERT_FALSE(result.ok()) << refused.filename;
    EXPECT_EQ(result.error(), refused.error) << refused.filename;
  }
  // The first entry is earlier.deb and the count below is one, so together they show that no
  // refused name left a file behind.
  EXPECT_EQ(fs::directory_iterator(environment.update_directory())->path().filename(),
            "earlier.deb");
  EXPECT_EQ(std::distance(fs::directory_iterator(environment.update_directory()),
                          fs::directory_iterator()),
            1);
  EXPECT_FALSE(fs::exists(environment.root() / "etc"));
  std::lock_guard lock(slot.mutex);
  EXPECT_EQ(slot.path, fs::path(earlier));
  EXPECT_EQ(slot.total, 9u);
  EXPECT_EQ(slot.received, 3u);
}

TEST_F(UpdateDownloadTest, ANameBeforeAnyDirectoryLeavesTheDirectoryUnmade) {
  // The name is checked before the directory is made, so a refused name leaves no trace on the
  // disk.
  const webshell::Result<std::string> result = velto_update_begin(slot, "../../etc/passwd", 0);
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(fs::exists(environment.update_directory()));
  std::lock_guard lock(slot.mutex);
  EXPECT_FALSE(slot.path.has_value());
}

TEST_F(UpdateDownloadTest, BeginDoesNotFollowALinkPlantedUnderTheName) {
  fs::create_directory(environment.update_directory());
  fs::permissions(environment.update_directory(), fs::perms(0700));
  const fs::path target = environment.root() / "precious";
  write_file(target, "keep me");
  // Opening through this link would empty the target. Error 40 shows that the open itself refused
  // the link, and the slot stays empty because it is filled only after a successful open.
  fs::create_symlink(target, environment.update_directory() / "Setup.deb");
  const webshell::Result<std::string> result = velto_update_begin(slot, "Setup.deb", 0);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file(target), "keep me");
  std::lock_guard lock(slot.mutex);
  EXPECT_FALSE(slot.path.has_value());
}

TEST_F(UpdateDownloadTest, ChunksAppendAndCount) {
  const fs::path file = begin("Setup.deb", 6);
  webshell::Result<std::uint64_t> first = chunk("QUJD");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, 3u);
  // The line break is skipped in decoding, so this chunk adds three bytes like the first. The
  // answer is the total so far, 6, and not the size of this chunk.
  webshell::Result<std::uint64_t> second = chunk("QUJD\n");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, 6u);
  EXPECT_EQ(read_file(file), "ABCABC");
  EXPECT_EQ(received(), 6u);
}

TEST_F(UpdateDownloadTest, MoreThanAnnouncedIsNoFailureHere) {
  const fs::path file = begin("Setup.deb", 10);
  const std::string bytes = "twenty bytes exactly";
  ASSERT_EQ(bytes.size(), 20u);
  // The announced total is 10 and 20 bytes arrive: a chunk neither cuts nor refuses them, so the
  // total is no limit at this stage.
  webshell::Result<std::uint64_t> result = chunk(base64_encode(bytes));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, 20u);
  EXPECT_EQ(read_file(file), bytes);
}

TEST_F(UpdateDownloadTest, AnEmptyChunkAnswersTheCountUnchanged) {
  const fs::path file = begin("Setup.deb", 0);
  ASSERT_TRUE(chunk("QUJD").ok());
  // Each of these decodes to no bytes without being bad: nothing, blanks, an immediate end, and
  // one symbol whose six bits make no whole byte.
  for (std::string_view data : {"", "  \n", "=", "Q"}) {
    webshell::Result<std::uint64_t> result = chunk(data);
    ASSERT_TRUE(result.ok()) << "data \"" << data << "\": " << result.error();
    EXPECT_EQ(*result, 3u) << "data \"" << data << "\"";
  }
  EXPECT_EQ(read_file(file), "ABC");
}

TEST_F(UpdateDownloadTest, ALargeChunkArrivesIntact) {
  const fs::path file = begin("big.AppImage", 0);
  // 3 << 20 is 3145728 bytes, which become 4194304 symbols in a single chunk.
  const std::string bytes = random_bytes(3 << 20, 7);
  webshell::Result<std::uint64_t> result = chunk(base64_encode(bytes));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, bytes.size());
  // Comparing inside EXPECT_TRUE keeps megabytes of binary data out of the message if the contents
  // differ.
  EXPECT_TRUE(read_file(file) == bytes);
}

TEST_F(UpdateDownloadTest, BadBase64TouchesNothing) {
  const fs::path file = begin("Setup.deb", 0);
  ASSERT_TRUE(chunk("QUJD").ok());
  // Good symbols come before the bad one: "QUJDQUJD_" holds six decodable bytes. None may reach
  // the file, so the whole chunk has to be decoded before anything is appended.
  for (std::string_view data : {"QUJD-_8=", "QUJDQUJD_", "QU\xC3\xA9"}) {
    webshell::Result<std::uint64_t> result = chunk(data);
    ASSERT_FALSE(result.ok()) << data;
    EXPECT_EQ(result.error(), "bad base64");
  }
  EXPECT_EQ(read_file(file), "ABC");
  EXPECT_EQ(received(), 3u);
}

TEST_F(UpdateDownloadTest, BadBase64IsFoundBeforeTheMissingDownload) {
  // No download has begun, so two errors apply here; the text is checked first and its error wins.
  webshell::Result<std::uint64_t> result = chunk("QU-");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "bad base64");
}

TEST_F(UpdateDownloadTest, AChunkBeforeAnyBeginHasNoDownload) {
  webshell::Result<std::uint64_t> result = chunk("QUJD");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "no download in progress");
}

TEST_F(UpdateDownloadTest, ASecondBeginReplacesTheDownload) {
  const fs::path first = begin("first.deb", 0);
  ASSERT_TRUE(chunk("QUJD").ok());
  const fs::path second = begin("second.deb", 100);
  EXPECT_EQ(received(), 0u);
  // "WFla" is "XYZ". It goes to the second file with the count starting again from zero, while the
  // first file keeps its three bytes.
  webshell::Result<std::uint64_t> result = chunk("WFla");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, 3u);
  EXPECT_EQ(read_file(first), "ABC");
  EXPECT_EQ(read_file(second), "XYZ");
}

TEST_F(UpdateDownloadTest, AFileRemovedBetweenChunksIsNotRecreated) {
  const fs::path file = begin("Setup.deb", 0);
  ASSERT_TRUE(chunk("QUJD").ok());
  // Chunks reach the file by its path, so a removed file is noticed. It must not be created anew,
  // because it would then lack the bytes already counted.
  fs::remove(file);
  webshell::Result<std::uint64_t> result = chunk("QUJD");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(received(), 3u);
}

TEST_F(UpdateDownloadTest, AChunkDoesNotFollowALinkPutInPlaceOfTheFile) {
  const fs::path file = begin("Setup.deb", 0);
  const fs::path target = environment.root() / "precious";
  write_file(target, "keep me");
  fs::remove(file);
  // The file was sound at begin and is swapped afterwards, so refusing links at begin is not
  // enough; every chunk that opens the path has to refuse them too.
  fs::create_symlink(target, file);
  webshell::Result<std::uint64_t> result = chunk("QUJD");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file(target), "keep me");
  EXPECT_EQ(received(), 0u);
}

// The listing opens a descriptor of its own and counts it. That adds the same one to each call, so
// results can be compared with one another but are not exact totals.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST_F(UpdateDownloadTest, NothingStaysOpenBetweenCommands) {
  const std::size_t before = open_descriptors();
  // The steps cover a success, a chunk refused in decoding, a failed open and a refused name, so a
  // descriptor left open on any of these paths would raise the count.
  const fs::path file = begin("Setup.deb", 0);
  ASSERT_TRUE(chunk("QUJD").ok());
  EXPECT_FALSE(chunk("QU-").ok());
  fs::remove(file);
  EXPECT_FALSE(chunk("QUJD").ok());
  EXPECT_FALSE(velto_update_begin(slot, "x.tar.gz", 0).ok());
  EXPECT_EQ(open_descriptors(), before);
}

// Lowers the file-size limit of this process for one test, with the signal
// that would end it ignored so that the write fails instead.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &m_old_limit);
    // The signal is ignored before the limit drops, so no write can meet the new limit while the
    // signal would still end the process.
    m_old_action = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = m_old_limit;
    // Only the soft limit is lowered. The hard limit stays as it was, which lets the destructor
    // raise the soft one again without special rights.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    // Undone in reverse: the limit goes up first and the signal's old action returns after it.
    setrlimit(RLIMIT_FSIZE, &m_old_limit);
    signal(SIGXFSZ, m_old_action);
  }

 private:
  rlimit m_old_limit{};
  sighandler_t m_old_action;
};

TEST_F(UpdateDownloadTest, AFailedAppendIsDescribedAndNotCounted) {
  const fs::path file = begin("Setup.deb", 0);
  ASSERT_TRUE(chunk(base64_encode(std::string(600, 'a'))).ok());
  const std::size_t descriptors = open_descriptors();
  // Declared outside the block so that the limit is already lifted when the checks run; a test log
  // written to a file would be subject to it as well.
  webshell::Result<std::uint64_t> result(0);
  {
    FileSizeLimit limit(1000);
    result = chunk(base64_encode(std::string(600, 'b')));
  }
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "File too large (os error 27)");
  EXPECT_EQ(open_descriptors(), descriptors) << "the file is closed after the failure";
  // Of the second 600 bytes, 400 fit below the limit of 1000 before writing fails. The count stays
  // at 600, so after such a failure the file can be longer than the count says.
  EXPECT_EQ(received(), 600u);
  // The part that fitted stays in the file.
  EXPECT_EQ(fs::file_size(file), 1000u);
}

TEST_F(UpdateDownloadTest, AFullDiskIsDescribedAndNotCounted) {
  fs::create_directory(environment.update_directory());
  // The mounted file system brings its own root directory, so mode=0700 is needed for begin to
  // accept it. Mounting takes rights that a test run may lack, and the test is then skipped.
  if (mount("tmpfs", environment.update_directory().c_str(), "tmpfs", 0, "size=64k,mode=0700") !=
      0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  }
  // Local objects end before the fixture's members do, so the mount is gone before the private
  // environment is torn down, also when an assertion leaves the test early.
  struct Unmount {
    fs::path path;
    ~Unmount() { umount(path.c_str()); }
  } unmount{environment.update_directory()};

  const fs::path file = begin("Setup.deb", 0);
  ASSERT_TRUE(chunk(base64_encode(std::string(1000, 'a'))).ok());
  // 200 << 10 is 204800 bytes, well beyond the 64 KiB of the mount, so the append must fail with
  // the disk full.
  webshell::Result<std::uint64_t> result = chunk(base64_encode(random_bytes(200 << 10, 3)));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "No space left on device (os error 28)");
  EXPECT_EQ(received(), 1000u);
}

}  // namespace
