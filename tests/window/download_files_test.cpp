/*
 * Runs the reserving of download names against a real temporary directory. A reservation holds its
 * name with an empty file and gives out a partial path in a private directory; complete() puts
 * what arrived there under the name, while discard() or destruction removes what the reservation
 * made. The fixture's reserve() makes the object, arrive() plays the engine, and read() and
 * names() show what the user would find. arrive() has to come before complete(), which fails when
 * there is no partial file.
 */
#include "webshell/window/download_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace webshell::detail;

// The desktop's folder counts only when it is an absolute path other than the home directory;
// otherwise the answer is Downloads under home. Trailing slashes do not hide that equality on
// either side: "/home/u/" with home "/home/u" and "/home/u" with home "/home/u/" both give
// "/home/u/Downloads".
TEST(DownloadDirectory, IsTheDesktopsUnlessThatIsNoneOrTheHomeDirectory) {
  struct Row {
    const char* desktop;
    std::string home, chosen;
  };
  const Row rows[] = {
      {"/home/u/Fetched", "/home/u", "/home/u/Fetched"},
      {"/home/u/Fetched/", "/home/u", "/home/u/Fetched"},
      {"/media/disk/downloads", "/home/u", "/media/disk/downloads"},
      {nullptr, "/home/u", "/home/u/Downloads"},
      {"", "/home/u", "/home/u/Downloads"},
      {"/home/u", "/home/u", "/home/u/Downloads"},
      {"/home/u/", "/home/u", "/home/u/Downloads"},
      {"/home/u", "/home/u/", "/home/u/Downloads"},
      {"relative/dir", "/home/u", "/home/u/Downloads"},
      {nullptr, "/", "/Downloads"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(row.chosen, choose_download_directory(row.desktop, row.home))
        << (row.desktop ? row.desktop : "(none)") << " in " << row.home;
}

// The download directory lies one level below the root, so a test can put a link's target or a
// plain file beside it without changing names().
class DownloadFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/download-files-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    m_root = pattern;
    m_directory = m_root / "Downloads";
    fs::create_directory(m_directory);
  }
  void TearDown() override { fs::remove_all(m_root); }

  std::string directory() const { return m_directory.string(); }

  // The temporary stream closes at the end of the statement, so the next check sees the content.
  // Opening truncates but keeps an existing file, which is how a reservation gets filled in place.
  void write(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
  // The names in the download directory, hidden ones too.
  std::set<std::string> names() const {
    // Iteration order is unspecified, and a set takes it out of the comparison. Subdirectories are
    // listed too, so a private directory left behind shows up.
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(m_directory))
      found.insert(entry.path().filename().string());
    return found;
  }
  // Returns null after recording the failure, so callers assert on the pointer first. They also
  // have to keep the result: destroying it gives up the name.
  std::unique_ptr<DownloadFiles> reserve(std::string_view name) {
    auto files = DownloadFiles::reserve(directory(), name);
    EXPECT_TRUE(files.ok()) << files.error();
    return files.ok() ? std::move(*files) : nullptr;
  }
  // What the engine does: write the file where it is told.
  void arrive(const DownloadFiles& files, const std::string& content) {
    // ASSERT returns from this helper only, so after a failure the write is skipped but the
    // calling test goes on.
    ASSERT_FALSE(fs::exists(files.partial_path())) << "the engine makes the file itself";
    write(files.partial_path(), content);
  }

  fs::path m_root;
  fs::path m_directory;
};

TEST_F(DownloadFilesTest, AFreeNameIsTakenAsItIs) {
  auto files = reserve("statement.csv");
  ASSERT_TRUE(files);
  EXPECT_EQ("statement.csv", files->name());
  EXPECT_EQ(directory() + "/statement.csv", files->path());
  // The name is held by an empty file, and the engine writes beside it in a private directory.
  EXPECT_TRUE(fs::is_regular_file(m_directory / "statement.csv"));
  EXPECT_EQ(0u, fs::file_size(m_directory / "statement.csv"));
  const fs::path partial = files->partial_path();
  EXPECT_EQ(m_directory, partial.parent_path().parent_path());
  struct stat info {};
  ASSERT_EQ(0, stat(partial.parent_path().c_str(), &info));
  // 07777 drops the file type but keeps setuid, setgid and sticky, so only exact owner-only access
  // passes.
  EXPECT_EQ(0700u, info.st_mode & 07777);

  arrive(*files, "a,b\n1,2\n");
  ASSERT_TRUE(files->complete().ok());
  EXPECT_EQ("a,b\n1,2\n", read(m_directory / "statement.csv"));
  EXPECT_EQ(std::set<std::string>{"statement.csv"}, names());
}

TEST_F(DownloadFilesTest, TakenNamesAreNumberedAndTheUsersFilesAreUntouched) {
  write(m_directory / "statement.csv", "mine");
  write(m_directory / "statement (1).csv", "mine too");
  write(m_directory / "archive.tar.gz", "old archive");
  // A link at a name is taken as well: never followed, never replaced.
  fs::create_symlink(m_root / "elsewhere", m_directory / "archive (1).tar.gz");

  auto statement = reserve("statement.csv");
  auto archive = reserve("archive.tar.gz");
  ASSERT_TRUE(statement && archive);
  EXPECT_EQ("statement (2).csv", statement->name());
  EXPECT_EQ("archive (2).tar.gz", archive->name());
  arrive(*statement, "new statement");
  arrive(*archive, "new archive");
  ASSERT_TRUE(statement->complete().ok());
  ASSERT_TRUE(archive->complete().ok());

  EXPECT_EQ("mine", read(m_directory / "statement.csv"));
  EXPECT_EQ("mine too", read(m_directory / "statement (1).csv"));
  EXPECT_EQ("new statement", read(m_directory / "statement (2).csv"));
  EXPECT_EQ("old archive", read(m_directory / "archive.tar.gz"));
  EXPECT_EQ("new archive", read(m_directory / "archive (2).tar.gz"));
  // The link dangles, so a check that followed links would take its name for free, and writing
  // through it would create this file.
  EXPECT_FALSE(fs::exists(m_root / "elsewhere"));
  EXPECT_EQ((std::set<std::string>{"statement.csv", "statement (1).csv", "statement (2).csv",
                                   "archive.tar.gz", "archive (1).tar.gz", "archive (2).tar.gz"}),
            names());
}

TEST_F(DownloadFilesTest, DownloadsOfOneNameAtOnceGetNamesOfTheirOwn) {
  auto first = reserve("statement.csv");
  // The empty file of the first reservation makes the name taken for this one, before any data has
  // arrived.
  auto second = reserve("statement.csv");
  auto third = reserve("statement.csv");
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ("statement.csv", first->name());
  EXPECT_EQ("statement (1).csv", second->name());
  EXPECT_EQ("statement (2).csv", third->name());
  // They end in any order.
  arrive(*third, "3");
  arrive(*first, "1");
  arrive(*second, "2");
  ASSERT_TRUE(third->complete().ok());
  ASSERT_TRUE(second->complete().ok());
  ASSERT_TRUE(first->complete().ok());
  EXPECT_EQ("1", read(m_directory / "statement.csv"));
  EXPECT_EQ("2", read(m_directory / "statement (1).csv"));
  EXPECT_EQ("3", read(m_directory / "statement (2).csv"));
  EXPECT_EQ(3u, names().size());
}

TEST_F(DownloadFilesTest, AFileThatTookTheNameMeanwhileStays) {
  // The reservation replaced by a file of the user's.
  auto replaced = reserve("report.pdf");
  ASSERT_TRUE(replaced);
  // This makes a new file under the old name, whereas notes.txt below stays the same file and
  // gains content; complete() has to notice both.
  fs::remove(m_directory / "report.pdf");
  write(m_directory / "report.pdf", "the user's report");
  // The reservation written to in place.
  auto written = reserve("notes.txt");
  ASSERT_TRUE(written);
  write(m_directory / "notes.txt", "the user's notes");

  arrive(*replaced, "downloaded report");
  arrive(*written, "downloaded notes");
  ASSERT_TRUE(replaced->complete().ok());
  ASSERT_TRUE(written->complete().ok());
  // complete() moved on to the next free number, so name() is final only after it.
  EXPECT_EQ("report (1).pdf", replaced->name());
  EXPECT_EQ("notes (1).txt", written->name());
  EXPECT_EQ("the user's report", read(m_directory / "report.pdf"));
  EXPECT_EQ("downloaded report", read(m_directory / "report (1).pdf"));
  EXPECT_EQ("the user's notes", read(m_directory / "notes.txt"));
  EXPECT_EQ("downloaded notes", read(m_directory / "notes (1).txt"));
  EXPECT_EQ(4u, names().size());
}

TEST_F(DownloadFilesTest, AFailedDownloadRemovesOnlyWhatItMade) {
  write(m_directory / "export.txt", "the user's export");
  {
    auto partly = reserve("export.txt");
    ASSERT_TRUE(partly);
    EXPECT_EQ("export (1).txt", partly->name());
    arrive(*partly, "half of it");
    // The engine may write under a working name of its own beside it.
    write(partly->partial_path() + ".working", "the other half");
    // Everything in the private directory has to go, not just the file at partial_path().
    partly->discard();
    EXPECT_EQ(std::set<std::string>{"export.txt"}, names());
    // Once is enough; again changes nothing.
    partly->discard();
  }
  {
    // Failed before the engine wrote anything.
    auto early = reserve("export.txt");
    ASSERT_TRUE(early);
    early->discard();
  }
  {
    // Gone unfinished, as when its window closes.
    auto unfinished = reserve("export.txt");
    ASSERT_TRUE(unfinished);
    arrive(*unfinished, "some");
  }
  // The last reservation was neither completed nor discarded, so its destructor did the cleaning.
  EXPECT_EQ(std::set<std::string>{"export.txt"}, names());
  EXPECT_EQ("the user's export", read(m_directory / "export.txt"));
}

TEST_F(DownloadFilesTest, AReservationTheUserFilledIsNotRemovedOnFailure) {
  auto files = reserve("data.json");
  ASSERT_TRUE(files);
  write(m_directory / "data.json", "{}");
  files->discard();
  EXPECT_EQ("{}", read(m_directory / "data.json"));
  // The private directory is gone even though the name is left to the user.
  EXPECT_EQ(std::set<std::string>{"data.json"}, names());
}

TEST_F(DownloadFilesTest, ACompleteDownloadIsNotRemovedAfterwards) {
  {
    auto files = reserve("kept.bin");
    ASSERT_TRUE(files);
    arrive(*files, "bytes");
    ASSERT_TRUE(files->complete().ok());
    // Neither this call nor the destructor after it may touch the finished file.
    files->discard();
  }
  EXPECT_EQ("bytes", read(m_directory / "kept.bin"));
}

TEST_F(DownloadFilesTest, AnUnusableDirectoryIsAnOsError) {
  // Called directly, as the fixture's reserve() would record the expected error as a failure.
  auto missing = DownloadFiles::reserve((m_root / "missing").string(), "a.txt");
  ASSERT_FALSE(missing.ok());
  // On Linux error 2 is ENOENT, and 20, expected below, is ENOTDIR.
  EXPECT_NE(std::string::npos, missing.error().find("(os error 2)")) << missing.error();

  write(m_root / "a-file", "");
  auto not_a_directory = DownloadFiles::reserve((m_root / "a-file").string(), "a.txt");
  ASSERT_FALSE(not_a_directory.ok());
  EXPECT_NE(std::string::npos, not_a_directory.error().find("(os error 20)"))
      << not_a_directory.error();
}

TEST_F(DownloadFilesTest, CompletingWithoutAFileFailsAndLeavesNothing) {
  auto files = reserve("never.txt");
  ASSERT_TRUE(files);
  auto completed = files->complete();
  ASSERT_FALSE(completed.ok());
  EXPECT_NE(std::string::npos, completed.error().find("(os error 2)")) << completed.error();
  // The empty file that held the name has to go as well, though no download ever arrived.
  files->discard();
  EXPECT_TRUE(names().empty());
}

}  // namespace
