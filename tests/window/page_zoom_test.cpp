/*
 * Tests the zoom steps, the text form of a level and its storage in a directory. The arithmetic
 * and the parser are checked on plain values. The storage tests share a fixture that gives each
 * test a fresh temporary directory, and they compare what write_zoom leaves on disk with what
 * read_zoom makes of it. Whatever cannot be read as a level comes back as 100.
 */
#include "webshell/window/page_zoom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

using namespace webshell::detail;

TEST(PageZoom, StepsUpAndDownAndStaysInTheRange) {
  struct Row {
    int from, in, out;
  };
  // From 105, which is no step itself, zooming in gives 110 and zooming out 100. At the ends the
  // level stays put: 300 in is 300, 30 out is 30.
  const Row rows[] = {
      {100, 110, 90},
      {110, 125, 100},
      {90, 100, 80},
      {67, 75, 50},
      {50, 67, 30},
      {30, 50, 30},
      {300, 300, 250},
      {250, 300, 200},
      {200, 250, 175},
      // Between steps (a level written by hand): the nearest step each way.
      {105, 110, 100},
      {31, 50, 30},
      {299, 300, 250},
      // Outside the range: back inside at once.
      {10, 30, 30},
      {500, 300, 300},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.in, zoom_in(row.from)) << "zoom in from " << row.from;
    EXPECT_EQ(row.out, zoom_out(row.from)) << "zoom out from " << row.from;
  }
}

// Walks from 30 up to 300 and from 300 down to 30. Both loops end only if the walk lands exactly
// on the far limit, so a step function that stalls or skips the limit would hang here.
TEST(PageZoom, EveryStepIsReachedBothWays) {
  std::vector<int> up{30};
  while (up.back() != 300) up.push_back(zoom_in(up.back()));
  std::vector<int> down{300};
  while (down.back() != 30) down.push_back(zoom_out(down.back()));
  // The way down was collected from 300 to 30; reversed, it must equal the way up element by
  // element.
  std::reverse(down.begin(), down.end());
  EXPECT_EQ(up, down);
  // 100 is the default level, so it has to be a step that the user can get back to.
  EXPECT_NE(std::find(up.begin(), up.end(), 100), up.end());
  EXPECT_LE(up.size(), 20u);
}

TEST(PageZoom, ClampKeepsTheRange) {
  EXPECT_EQ(30, clamp_zoom(-5));
  EXPECT_EQ(30, clamp_zoom(29));
  EXPECT_EQ(125, clamp_zoom(125));
  EXPECT_EQ(300, clamp_zoom(301));
}

TEST(PageZoomFile, ReadsOnlyWhatItWrites) {
  struct Row {
    std::string text;
    std::optional<int> level;
  };
  // The last row passes its length because a plain C string would end at the NUL and lose the
  // newline. Exactly one trailing newline is required, and leading zeros, signs and spaces are
  // refused.
  const Row rows[] = {
      {"100\n", 100},           {"30\n", 30},
      {"300\n", 300},           {"125\n", 125},
      {"", std::nullopt},       {"\n", std::nullopt},
      {"100", std::nullopt},    {"100\n\n", std::nullopt},
      {" 100\n", std::nullopt}, {"+100\n", std::nullopt},
      {"-50\n", std::nullopt},  {"29\n", std::nullopt},
      {"301\n", std::nullopt},  {"0100\n", std::nullopt},
      {"1.25\n", std::nullopt}, {"1e2\n", std::nullopt},
      {"100x\n", std::nullopt}, {std::string("10\0\n", 4), std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(row.level, parse_zoom_file(row.text)) << row.text;
  for (int level : {30, 67, 100, 300})
    EXPECT_EQ(level, parse_zoom_file(format_zoom_file(level))) << level;
  EXPECT_EQ("110\n", format_zoom_file(110));
}

class PageZoomStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer;
    // afterwards the pattern holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "zoom-test-XXXXXX").string();
    ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
    m_directory = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(m_directory); }

  std::string file() const { return m_directory + "/" + kZoomFileName; }
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // text is on disk for the next call.
  void put(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
  std::string content() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string m_directory;
};

TEST_F(PageZoomStorage, AnAbsentOrCorruptFileMeansTheDefault) {
  EXPECT_EQ(100, read_zoom(m_directory));
  for (const char* text : {"", "garbage", "9999\n", "150", "150\n150\n"}) {
    put(text);
    EXPECT_EQ(100, read_zoom(m_directory)) << text;
  }
  put("150\n");
  EXPECT_EQ(150, read_zoom(m_directory));
  EXPECT_EQ(100, read_zoom(m_directory + "/missing"));
}

TEST_F(PageZoomStorage, WriteReplacesTheFileWholeAndLeavesNoTemporary) {
  // The old text is longer than the new one, so a write over it without truncation would leave a
  // visible tail.
  put("a much longer older content\n");
  ASSERT_TRUE(write_zoom(m_directory, 175).ok());
  EXPECT_EQ("175\n", content());
  EXPECT_EQ(175, read_zoom(m_directory));
  ASSERT_TRUE(write_zoom(m_directory, 90).ok());
  EXPECT_EQ(90, read_zoom(m_directory));
  // One entry bearing the file's name proves that nothing else was left beside it.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(m_directory)) {
    ++entries;
    EXPECT_EQ(kZoomFileName, entry.path().filename()) << entry.path();
  }
  EXPECT_EQ(1, entries);
  struct stat info {};
  ASSERT_EQ(0, ::stat(file().c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);
}

TEST_F(PageZoomStorage, AFailedWriteSaysWhereAndWhy) {
  auto result = write_zoom(m_directory + "/missing", 110);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(std::string::npos, result.error().find(m_directory + "/missing"));
  // 2 is ENOENT on Linux: the parent directory does not exist.
  EXPECT_NE(std::string::npos, result.error().find("(os error 2)")) << result.error();

  // The file cannot be replaced (a directory holds its name): the temporary goes too.
  std::filesystem::create_directories(file() + "/inside");
  // A file cannot be renamed over a directory, so the write fails at its last step, when a
  // temporary may already exist.
  result = write_zoom(m_directory, 110);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(std::string::npos, result.error().find("(os error ")) << result.error();
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(m_directory)) {
    ++entries;
    EXPECT_EQ(kZoomFileName, entry.path().filename()) << entry.path();
  }
  EXPECT_EQ(1, entries);
  EXPECT_EQ(100, read_zoom(m_directory));
}

TEST_F(PageZoomStorage, ALinkInPlaceOfTheFileIsNotFollowed) {
  std::string target = m_directory + "/elsewhere";
  std::ofstream(target) << "200\n";
  ASSERT_EQ(0, ::symlink(target.c_str(), file().c_str()));
  // The target holds a valid 200, so getting 100 shows that the link was not read through.
  EXPECT_EQ(100, read_zoom(m_directory));
  ASSERT_TRUE(write_zoom(m_directory, 125).ok());
  // The link itself is replaced; what it pointed at is untouched.
  std::ifstream in(target);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ("200", kept);
  EXPECT_EQ(125, read_zoom(m_directory));
}

}  // namespace
