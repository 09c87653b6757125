// Putting the new image in the place of the user's file: which files may be replaced, what a
// failure at each step leaves (nothing changed, nothing left), and that a stop at any moment (a
// crash, or a power loss after what was synced) leaves the whole old image or the whole new one.

#include "src/update/image_replacement.h"
#include "src/update/replace_after_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/update/private_environment.h"
#include "tests/update/update_fixtures.h"

namespace fs = std::filesystem;

namespace {

// The steps of the copy and the rename, as the replacement makes them.
enum class Step { CreateCopy, Write, Sync, Rename, SyncDirectory };
enum class Action { Fail, StopBefore, StopAfter };

const char* step_name(Step step) {
  switch (step) {
    case Step::CreateCopy:
      return "create";
    case Step::Write:
      return "write";
    case Step::Sync:
      return "sync";
    case Step::Rename:
      return "rename";
    case Step::SyncDirectory:
      return "directory sync";
  }
  return "?";
}

// The real calls, noted one by one; at the chosen step, a failure with `error`, or the end of the
// process (before or after the call), as a crash there would end it.
class StepOperations final : public FileOperations {
 public:
  StepOperations() = default;
  StepOperations(Step step, Action action, int error = EIO)
      : m_step(step), m_action(action), m_error(error), m_armed(true) {}

  std::vector<std::string> log;

  int open_at(int directory, const char* name, int flags, mode_t mode) override {
    if (flags & O_CREAT) {
      return act(Step::CreateCopy, [&] {
        const int fd = system().open_at(directory, name, flags, mode);
        m_copy = fd;
        return fd;
      });
    }
    return system().open_at(directory, name, flags, mode);
  }
  ssize_t read(int fd, void* buffer, std::size_t size) override {
    return system().read(fd, buffer, size);
  }
  ssize_t write(int fd, const void* buffer, std::size_t size) override {
    return act(Step::Write, [&] { return system().write(fd, buffer, size); });
  }
  int fchmod(int fd, mode_t mode) override { return system().fchmod(fd, mode); }
  int fsync(int fd) override {
    return act(fd == m_copy ? Step::Sync : Step::SyncDirectory, [&] { return system().fsync(fd); });
  }
  int rename_at(int directory, const char* from, const char* to) override {
    return act(Step::Rename, [&] { return system().rename_at(directory, from, to); });
  }
  int unlink_at(int directory, const char* name) override {
    log.push_back("unlink");
    return system().unlink_at(directory, name);
  }
  int close(int fd) override { return system().close(fd); }

 private:
  static FileOperations& system() { return system_file_operations(); }

  template <typename Call>
  auto act(Step step, Call call) -> decltype(call()) {
    if (log.empty() || log.back() != step_name(step)) log.push_back(step_name(step));
    if (!m_armed || step != m_step) return call();
    m_armed = false;
    switch (m_action) {
      case Action::Fail:
        errno = m_error;
        return -1;
      case Action::StopBefore:
        _exit(0);
      case Action::StopAfter: {
        call();
        _exit(0);
      }
    }
    return call();
  }

  Step m_step = Step::Write;
  Action m_action = Action::Fail;
  int m_error = EIO;
  bool m_armed = false;
  int m_copy = -1;
};

class ImageReplacementTest : public testing::Test {
 protected:
  void SetUp() override {
    old_image = unsigned_image(environment.root(), "/bin/true", "1.0.0").bytes;
    new_image = unsigned_image(environment.root(), "/bin/true", "1.1.0").bytes;
    fs::create_directories(folder());
    fs::create_directories(environment.update_directory());
    write_file(target(), old_image);
    chmod(target().c_str(), 0755);
    write_file(source(), new_image);
    new_digest = sha256sum_hex(environment.root(), new_image);
  }

  fs::path folder() const { return environment.root() / "Applications"; }
  fs::path target() const { return folder() / "Velto-wallet-1.0.0-x86_64.AppImage"; }
  fs::path source() const { return environment.update_directory() / "Velto-wallet-1.1.0.AppImage"; }
  Replacement replacement() const {
    return {target().string(), source().string(), new_digest, kFixtureIdentifier};
  }
  std::set<std::string> folder_entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  // The user's file is as it was, and nothing else is in its folder.
  void expect_untouched(const std::string& what) const {
    EXPECT_EQ(read_file(target()), old_image) << what;
    EXPECT_EQ(folder_entries(), std::set<std::string>{target().filename().string()}) << what;
  }

  PrivateEnvironment environment;
  std::string old_image;
  std::string new_image;
  std::string new_digest;
};

TEST_F(ImageReplacementTest, TheUserFileBecomesTheNewImageUnderItsNameAndMode) {
  for (mode_t mode : {0755, 0750, 0500}) {
    write_file(target(), old_image);
    chmod(target().c_str(), mode);
    webshell::Result<void> replaced = replace_image(replacement());
    ASSERT_TRUE(replaced.ok()) << replaced.error();
    EXPECT_EQ(read_file(target()), new_image);
    struct stat status {};
    ASSERT_EQ(stat(target().c_str(), &status), 0);
    // Its mode, and always what the owner needs to start it.
    EXPECT_EQ(status.st_mode & 07777, mode | 0700) << std::oct << mode;
    EXPECT_EQ(status.st_uid, geteuid());
    EXPECT_EQ(folder_entries(), std::set<std::string>{target().filename().string()});
    // The downloaded file stays where it is.
    EXPECT_EQ(read_file(source()), new_image);
  }
}

TEST_F(ImageReplacementTest, OnlyAnImageOfThisApplicationOfTheUsersOwnIsReplaced) {
  const std::string other_application =
      unsigned_image(environment.root(), "/bin/true", "1.0.0", "org.example.other").bytes;
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string why;
  };
  const fs::path elsewhere = environment.root() / "elsewhere.AppImage";
  std::vector<Case> cases = {
      {"a link to an image of this application",
       [&] {
         write_file(elsewhere, old_image);
         fs::create_symlink(elsewhere, target());
       },
       "it is a symbolic link"},
      {"a directory", [&] { fs::create_directory(target()); }, "it is not a regular file"},
      {"an image of another application", [&] { write_file(target(), other_application); },
       "it is not an application image of this application"},
      {"a file that is no image", [&] { write_file(target(), "#!/bin/sh\necho hello\n"); },
       "it is not an application image of this application"},
      {"no file", [] {}, "it cannot be opened: No such file or directory (os error 2)"},
  };
  if (geteuid() == 0) {
    cases.push_back({"another user's image",
                     [&] {
                       write_file(target(), old_image);
                       ASSERT_EQ(chown(target().c_str(), 65534, 65534), 0);
                     },
                     "it belongs to another user"});
  }
  for (const Case& c : cases) {
    fs::remove_all(target());
    fs::remove(elsewhere);
    c.make();
    const std::set<std::string> before = folder_entries();
    webshell::Result<void> replaced = replace_image(replacement());
    ASSERT_FALSE(replaced.ok()) << c.what;
    EXPECT_EQ(replaced.error(), c.why) << c.what;
    EXPECT_EQ(folder_entries(), before) << c.what;
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(read_file(elsewhere), old_image) << c.what;
    }
  }
}

TEST_F(ImageReplacementTest, ASourceThatChangedSinceItsCheckIsNotCopied) {
  std::string changed = new_image;
  changed[changed.size() / 2] ^= 1;
  write_file(source(), changed);
  webshell::Result<void> replaced = replace_image(replacement());
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), "the new image changed after it was checked");
  expect_untouched("a changed source");
}

TEST_F(ImageReplacementTest, AFailureAtAnyStepChangesNothingAndLeavesNothing) {
  struct Case {
    Step step;
    int error;
    std::string why;
  };
  const Case cases[] = {
      {Step::CreateCopy, EACCES,
       "no new file can be made in its folder: Permission denied (os error 13)"},
      {Step::Write, ENOSPC, "the copy cannot be written: No space left on device (os error 28)"},
      {Step::Sync, EIO, "the copy cannot be synced: Input/output error (os error 5)"},
      {Step::Rename, EXDEV,
       "the copy cannot take its place: Invalid cross-device link (os error 18)"},
  };
  for (const Case& c : cases) {
    StepOperations operations(c.step, Action::Fail, c.error);
    webshell::Result<void> replaced = replace_image(replacement(), operations);
    ASSERT_FALSE(replaced.ok()) << step_name(c.step);
    EXPECT_EQ(replaced.error(), c.why);
    expect_untouched(step_name(c.step));
  }
  // Once renamed, the new image is in place: a folder that cannot be synced changes nothing more.
  StepOperations operations(Step::SyncDirectory, Action::Fail, EIO);
  EXPECT_TRUE(replace_image(replacement(), operations).ok());
  EXPECT_EQ(read_file(target()), new_image);
}

TEST_F(ImageReplacementTest, AStopAtAnyMomentLeavesOneWholeImage) {
  for (Step step : {Step::CreateCopy, Step::Write, Step::Sync, Step::Rename, Step::SyncDirectory}) {
    for (Action action : {Action::StopBefore, Action::StopAfter}) {
      write_file(target(), old_image);
      for (const auto& entry : fs::directory_iterator(folder())) {
        if (entry.path() != target()) fs::remove(entry.path());
      }
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        StepOperations operations(step, action);
        (void)replace_image(replacement(), operations);
        _exit(3);  // the stop was never reached
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      const std::string what =
          std::string(step_name(step)) + (action == Action::StopBefore ? ", before" : ", after");
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what;
      const std::string now = read_file(target());
      EXPECT_TRUE(now == old_image || now == new_image) << what << ": a mixed file";
      // The new image only once it has been renamed there.
      const bool renamed =
          step == Step::SyncDirectory || (step == Step::Rename && action == Action::StopAfter);
      EXPECT_EQ(now == new_image, renamed) << what;
    }
  }
}

// What a power loss keeps: a file's bytes once it is synced, a rename once its folder is synced.
// The new file is synced whole before its rename, and the rename before the end: so whichever name
// the disk has kept, it leads to a whole image.
TEST_F(ImageReplacementTest, TheCopyIsSyncedBeforeItIsRenamedAndTheFolderAfter) {
  StepOperations operations;
  ASSERT_TRUE(replace_image(replacement(), operations).ok());
  EXPECT_EQ(operations.log,
            (std::vector<std::string>{"create", "write", "sync", "rename", "directory sync"}));
}

}  // namespace

namespace {

TEST(ReplacementFailureTest, SaysWhichFileAndWhyOnStandardErrorAndInTheBar) {
  EXPECT_EQ(replacement_failure_line("/home/u/Velto.AppImage", "it is a symbolic link"),
            "the update could not take the place of /home/u/Velto.AppImage: it is a symbolic "
            "link; this version runs on from where it was started");
  EXPECT_EQ(replacement_failure_bar("/home/u/Velto.AppImage", "it is a symbolic link"),
            "The update could not take the place of /home/u/Velto.AppImage: it is a symbolic "
            "link. This version runs until the window is closed; that file still starts the "
            "previous version.");
}

}  // namespace
