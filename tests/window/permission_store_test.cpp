/*
 * Tests how permission answers are written as JSON, parsed, kept in a directory and looked up by
 * origin and permission. The first tests use only the text format; the fixture's tests then put
 * good, damaged and foreign files in a temporary directory and read them through the free
 * functions and through PermissionStore. Refused input yields no answers at all, never a part of
 * them, which leads to the user being asked again.
 */
#include "webshell/window/permission_store.h"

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

// Shared sample, keyed by origin and permission together. It mixes both answers, a port, a scheme
// other than https, and quotes and a backslash that must survive a round trip.
const PermissionAnswers kSome = {
    {{"https://app.example.test", "notifications"}, PermissionAnswer::Allow},
    {{"https://app.example.test", "geolocation"}, PermissionAnswer::Block},
    {{"https://wallet.example.test:8443", "camera"}, PermissionAnswer::Allow},
    {{"shell://localhost", "clipboard-read"}, PermissionAnswer::Block},
    // Text that JSON must escape.
    {{"https://a.test", "media-key-system:org.w3.\"clear\"\\key"}, PermissionAnswer::Allow},
};

TEST(PermissionFile, ReadsBackWhatItWrites) {
  // The empty set must come back as an empty set, not as nullopt, which stands for an unreadable
  // file.
  for (const PermissionAnswers& answers : {PermissionAnswers{}, kSome})
    EXPECT_EQ(answers, parse_permission_file(format_permission_file(answers)));
}

TEST(PermissionFile, AnythingElseIsNoFileOfOurs) {
  const std::string good = format_permission_file(kSome);
  // A valid beginning up to the open answers array. The rows below add their entries and the
  // closing "]}", so only the entry itself can be the cause of a refusal.
  const std::string entry = R"({"kind":"webshell-permission-answers","version":1,"answers":[)";
  const char* rows[] = {
      "",
      "{",
      "null",
      "[]",
      "{}",
      R"({"answers":[]})",
      R"({"kind":"something-else","version":1,"answers":[]})",
      R"({"kind":"webshell-permission-answers","version":2,"answers":[]})",
      R"({"kind":"webshell-permission-answers","version":"1","answers":[]})",
      R"({"kind":"webshell-permission-answers","version":1,"answers":{}})",
      R"({"kind":"webshell-permission-answers","version":1})",
  };
  for (const char* text : rows) EXPECT_EQ(std::nullopt, parse_permission_file(text)) << text;
  // The last item is two adjacent literals that the compiler joins into one string: two entries
  // for the same origin and permission with different answers. Neither wins; the whole file is
  // refused.
  const std::string entries[] = {
      R"(1)",
      R"({"origin":"https://a.test","permission":"camera"})",
      R"({"origin":"https://a.test","permission":"camera","answer":"yes"})",
      R"({"origin":"https://a.test","permission":"camera","answer":"Allow"})",
      R"({"origin":"https://a.test","permission":"camera","answer":true})",
      R"({"origin":"","permission":"camera","answer":"allow"})",
      R"({"origin":"https://a.test","permission":"","answer":"allow"})",
      R"({"origin":7,"permission":"camera","answer":"allow"})",
      // One pair twice: never written so.
      R"({"origin":"https://a.test","permission":"camera","answer":"allow"},)"
      R"({"origin":"https://a.test","permission":"camera","answer":"block"})",
  };
  for (const auto& text : entries)
    EXPECT_EQ(std::nullopt, parse_permission_file(entry + text + "]}")) << text;
  // Cut short anywhere, the file is none.
  for (size_t length : {good.size() / 4, good.size() / 2, good.size() - 3})
    EXPECT_EQ(std::nullopt, parse_permission_file(good.substr(0, length))) << length;
  // One good entry is read.
  EXPECT_EQ((PermissionAnswers{{{"https://a.test", "camera"}, PermissionAnswer::Block}}),
            parse_permission_file(
                entry + R"({"origin":"https://a.test","permission":"camera","answer":"block"}]})"));
}

class PermissionStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "permission-test-XXXXXX").string();
    ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
    m_directory = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(m_directory); }

  std::string file() const { return m_directory + "/" + kPermissionFileName; }
  void put(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
  std::string content(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(m_directory))
      found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }

  std::string m_directory;
};

TEST_F(PermissionStorage, AnswersLastAcrossStores) {
  {
    // The inner scope destroys this store before the next one is built, so what the second finds
    // can only have come from the file.
    PermissionStore store(m_directory);
    EXPECT_EQ(std::nullopt, store.find("https://app.example.test", "notifications"));
    ASSERT_TRUE(
        store.keep("https://app.example.test", "notifications", PermissionAnswer::Allow).ok());
    ASSERT_TRUE(
        store.keep("https://app.example.test", "geolocation", PermissionAnswer::Block).ok());
    // A second answer replaces the first.
    ASSERT_TRUE(
        store.keep("https://app.example.test", "geolocation", PermissionAnswer::Allow).ok());
  }
  PermissionStore again(m_directory);
  EXPECT_EQ(PermissionAnswer::Allow, again.find("https://app.example.test", "notifications"));
  EXPECT_EQ(PermissionAnswer::Allow, again.find("https://app.example.test", "geolocation"));
  // Per origin and per permission.
  EXPECT_EQ(std::nullopt, again.find("https://other.example.test", "notifications"));
  // The scheme is part of the origin: an answer given to the https site does not count for http.
  EXPECT_EQ(std::nullopt, again.find("http://app.example.test", "notifications"));
  EXPECT_EQ(std::nullopt, again.find("https://app.example.test", "camera"));
  // Three answers were kept, but two were for geolocation, so two entries remain.
  EXPECT_EQ(2u, again.answers().size());
}

// One block settles a combined request, even while the other permission is unanswered. Allow needs
// an allow for both; in the other cases the result is nullopt and the question stays open.
TEST(PermissionStore, ARequestForTwoThingsNeedsBoth) {
  const std::string site = "https://app.example.test";
  const std::vector<std::string> both = {"camera", "microphone"};
  struct Row {
    std::optional<PermissionAnswer> camera, microphone, both;
  };
  const auto allow = PermissionAnswer::Allow;
  const auto block = PermissionAnswer::Block;
  const Row rows[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {allow, std::nullopt, std::nullopt},
      {std::nullopt, allow, std::nullopt},
      {allow, allow, allow},
      {block, std::nullopt, block},
      {std::nullopt, block, block},
      {allow, block, block},
      {block, allow, block},
      {block, block, block},
  };
  for (const Row& row : rows) {
    // A new store without a directory for each row, so no answer carries over from the row before.
    PermissionStore store;
    if (row.camera) (void)store.keep(site, "camera", *row.camera);
    if (row.microphone) (void)store.keep(site, "microphone", *row.microphone);
    // The message prints each answer as a number, with -1 for none.
    EXPECT_EQ(row.both, store.find_all(site, both)) << (row.camera ? int(*row.camera) : -1) << " "
                                                    << (row.microphone ? int(*row.microphone) : -1);
    // Another site's answers are not these.
    EXPECT_EQ(std::nullopt, store.find_all("https://other.example.test", both));
  }
  PermissionStore store;
  (void)store.keep(site, "camera", PermissionAnswer::Allow);
  // A request that names no permission must not count as allowed merely because nothing in it is
  // blocked.
  EXPECT_EQ(std::nullopt, store.find_all(site, {}));
}

TEST_F(PermissionStorage, ACorruptOrForeignFileMeansAskingAgain) {
  EXPECT_TRUE(read_permission_answers(m_directory).empty());
  const std::string good = format_permission_file(kSome);
  // The last text is a good file followed by 2 MiB of spaces (2 << 20 is 2097152). Trailing spaces
  // are legal JSON, yet the test expects no answers from it.
  for (const std::string& text :
       {std::string(""), std::string("garbage"), good.substr(0, good.size() / 2),
        std::string(R"({"kind":"notes","version":1,"answers":[]})"),
        std::string(R"({"notifications":{"https://app.example.test":"allow"}})"),
        good + std::string(2 << 20, ' ')}) {
    put(text);
    // Only the first 80 characters go into the message, since one of the texts is over 2 MiB long.
    EXPECT_TRUE(read_permission_answers(m_directory).empty()) << text.substr(0, 80);
    EXPECT_TRUE(PermissionStore(m_directory).answers().empty());
  }
  // The same path with a whole file gives all the answers, so the empty results above came from
  // the content and not from the fixture.
  put(good);
  EXPECT_EQ(kSome, read_permission_answers(m_directory));
  // A directory in the file's place holds no answers either.
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  EXPECT_TRUE(read_permission_answers(m_directory).empty());
}

TEST_F(PermissionStorage, TheFileIsTheUsersAloneAndReplacedWhole) {
  // Left open to all by someone else: the next write makes a new file.
  put("old");
  ::chmod(file().c_str(), 0666);
  // Taken before the write, for the inode number that is compared further down.
  struct stat before {};
  ASSERT_EQ(0, ::stat(file().c_str(), &before));
  ASSERT_TRUE(write_permission_answers(m_directory, kSome).ok());
  struct stat after {};
  ASSERT_EQ(0, ::stat(file().c_str(), &after));
  // The mask 07777 covers the set-user-ID, set-group-ID and sticky bits too, so none of those may
  // be set either.
  EXPECT_EQ(0600u, after.st_mode & 07777);
  // Another inode means that a new file took over the name. Rewriting the old one in place would
  // have kept its inode and its open mode 0666.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(format_permission_file(kSome), content(file()));
  // No temporary file stays behind.
  EXPECT_EQ(std::vector<std::string>{kPermissionFileName}, names());

  // A shorter set of answers leaves nothing of the longer one.
  const PermissionAnswers one = {{{"https://a.test", "camera"}, PermissionAnswer::Block}};
  ASSERT_TRUE(write_permission_answers(m_directory, one).ok());
  EXPECT_EQ(format_permission_file(one), content(file()));
  EXPECT_EQ(one, read_permission_answers(m_directory));
}

TEST_F(PermissionStorage, ALinkInTheFilesPlaceIsNotFollowed) {
  const std::string elsewhere = m_directory + "/elsewhere";
  // The target is a valid answers file, so an empty result can only mean that the link was
  // refused.
  std::ofstream(elsewhere) << format_permission_file(kSome);
  ASSERT_EQ(0, ::symlink(elsewhere.c_str(), file().c_str()));
  // Not read through...
  EXPECT_TRUE(read_permission_answers(m_directory).empty());
  // ...nor written through: the link itself is replaced.
  const PermissionAnswers one = {{{"https://a.test", "camera"}, PermissionAnswer::Allow}};
  ASSERT_TRUE(write_permission_answers(m_directory, one).ok());
  struct stat info {};
  // lstat describes the name itself; stat would follow a link and report a regular file even if
  // the link were still there.
  ASSERT_EQ(0, ::lstat(file().c_str(), &info));
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(format_permission_file(kSome), content(elsewhere));
  EXPECT_EQ(one, read_permission_answers(m_directory));
}

TEST_F(PermissionStorage, AFailedWriteSaysWhyAndTheAnswerHoldsForTheRun) {
  // The directory does not exist, so keep cannot write, but it has to record the answer in memory
  // all the same.
  PermissionStore store(m_directory + "/missing");
  auto kept = store.keep("https://a.test", "camera", PermissionAnswer::Allow);
  ASSERT_FALSE(kept.ok());
  EXPECT_NE(std::string::npos, kept.error().find("(os error 2)")) << kept.error();
  // The failed write does not undo the answer: the user is not asked again while this store lives.
  EXPECT_EQ(PermissionAnswer::Allow, store.find("https://a.test", "camera"));
  // A store without a directory writes nothing and fails at nothing.
  PermissionStore memory;
  EXPECT_TRUE(memory.keep("https://a.test", "camera", PermissionAnswer::Block).ok());
  EXPECT_EQ(PermissionAnswer::Block, memory.find("https://a.test", "camera"));
}

}  // namespace
