/*
 * Drives an update through its commands: begin and chunk fill a slot, then install hands the file
 * over. Installs that must fail run in the test's own process, while those that may succeed or
 * start a program run in a forked child, because success ends the process. Shell scripts stand in
 * for the desktop opener and for the downloaded programs; they record how they were started, and
 * the parent reads that record after the child has ended. The last tests check the choice of
 * handover by file name alone.
 */
#include "src/update/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "src/update/download.h"
#include "src/update/own_image.h"
#include "tests/update/install_child.h"
#include "tests/update/private_environment.h"
#include "tests/update/update_fixtures.h"

namespace fs = std::filesystem;

namespace {

// A script that, when started, records how: its argument count and
// arguments one a line, then where its output goes.
std::string recording_script(const fs::path& record) {
  // The record is written under another name and then moved, so a waiting test finds either
  // nothing or the whole of it. The outputs are looked up first, before the braces redirect
  // anything. Each start replaces the record but adds a line to the log, which therefore counts
  // the starts. The path stands in single quotes and must contain none itself.
  return "out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
         "{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; echo \"$out\"; echo \"$err\"; } "
         "> '" +
         record.string() + ".part'\nmv '" + record.string() + ".part' '" + record.string() +
         "'\necho started >> '" + record.string() + ".log'\n";
}

class UpdateInstallTest : public testing::Test {
 protected:
  // Begins a download and sends the content as a single chunk, or no chunk if it is empty. A total
  // of 0 announces no size, so install then has none to compare with. If begin fails, the test
  // goes on with an empty path.
  fs::path download(const std::string& filename, const std::string& content, std::uint64_t total) {
    webshell::Result<std::string> path = velto_update_begin(slot, filename, total);
    EXPECT_TRUE(path.ok()) << path.error();
    if (!content.empty()) {
      webshell::Result<std::uint64_t> count = chunk(content);
      EXPECT_TRUE(count.ok()) << count.error();
    }
    return path.ok() ? fs::path(*path) : fs::path();
  }

  // The command takes its bytes as base64 text, so the tests can pass plain content here.
  webshell::Result<std::uint64_t> chunk(const std::string& content) {
    return velto_update_chunk(webshell::AppHandle(), slot, base64_encode(content));
  }

  // Only for installs that must fail, since a successful one would end the test program itself.
  void expect_install_error(const std::string& expected) {
    webshell::Result<std::string> result = velto_update_install(webshell::AppHandle(), slot);
    ASSERT_FALSE(result.ok()) << "installed: " << *result;
    EXPECT_EQ(result.error(), expected);
  }

  // Expects one successful install that ends the process with 0, no sooner
  // than the exit delay.
  void expect_handover(const fs::path& file) {
    // The child would end with 42 after five seconds, so an exit of 0 shows that the install ended
    // it.
    const ChildOutcome outcome = install_in_child(slot, 1, std::chrono::seconds(5));
    EXPECT_EQ(outcome.answers, std::vector<std::string>{"ok " + file.string()});
    EXPECT_TRUE(exited_with(outcome.wait_status, 0)) << "wait status " << outcome.wait_status;
    EXPECT_GE(outcome.lifetime, std::chrono::milliseconds(900));
  }

  fs::path record() const { return environment.root() / "record"; }

  // Declared before the slot, so it is set up first and outlives it.
  PrivateEnvironment environment;
  UpdateSlot slot;
};

TEST_F(UpdateInstallTest, NothingToInstallBeforeABegin) {
  expect_install_error("no download in progress");
}

// The second case announces 10 bytes and has none, yet the answer is not a size mismatch:
// emptiness is reported first. It also shows that a new begin may take over a slot in use.
TEST_F(UpdateInstallTest, AnEmptyDownloadIsIncomplete) {
  download("Setup.deb", "", 0);
  expect_install_error("incomplete download");
  download("Setup.deb", "", 10);
  expect_install_error("incomplete download");
}

// All 7 announced bytes arrived, so the missing file is the only reason left to refuse.
TEST_F(UpdateInstallTest, ARemovedFileIsIncomplete) {
  const fs::path file = download("Setup.deb", "content", 7);
  fs::remove(file);
  expect_install_error("incomplete download");
}

// The slot counted 7 bytes but the file now holds 16. With no announced size, only comparing the
// file with the count can reveal this.
TEST_F(UpdateInstallTest, AFileChangedFromOutsideIsIncomplete) {
  const fs::path file = download("Setup.deb", "content", 0);
  write_file(file, "content and more");
  expect_install_error("incomplete download");
}

// Goes through 50, 100, 150 and 200 bytes received of 100 announced: only the second may install.
// A refused install leaves the download open, so more chunks can follow.
TEST_F(UpdateInstallTest, AnAnnouncedSizeMustBeMetExactly) {
  environment.write_script("xdg-open", recording_script(record()));
  const fs::path file = download("Setup.deb", std::string(50, 'x'), 100);
  expect_install_error("size mismatch");
  ASSERT_TRUE(chunk(std::string(50, 'y')).ok());
  expect_handover(file);
  // The child ran the install; here the download goes on past the size.
  ASSERT_TRUE(chunk(std::string(50, 'z')).ok());
  expect_install_error("size mismatch");
  ASSERT_TRUE(chunk(std::string(50, 'z')).ok());
  expect_install_error("size mismatch");
}

// The record reads: one argument, the file's path, then both outputs going to /dev/null.
TEST_F(UpdateInstallTest, APackageIsOpenedWithTheDesktopOpener) {
  environment.write_script("xdg-open", recording_script(record()));
  const fs::path file = download("shell-1.0.DEB", "package bytes", 0);
  expect_handover(file);
  ASSERT_TRUE(wait_for_file(record()));
  EXPECT_EQ(lines_of(read_file(record())),
            (std::vector<std::string>{"1", file.string(), "/dev/null", "/dev/null"}));
}

TEST_F(UpdateInstallTest, AnInstallerProgramGetsTheSilentUpdateArguments) {
  for (const std::string name : {"Setup.exe", "SETUP.MSI"}) {
    SCOPED_TRACE(name);
    // Without this, the second round could read the record of the first.
    fs::remove(record());
    const fs::path file = download(name, "#!/bin/sh\n" + recording_script(record()), 0);
    // Install does not make an installer program executable, so the test has to.
    chmod(file.c_str(), 0755);
    expect_handover(file);
    ASSERT_TRUE(wait_for_file(record()));
    EXPECT_EQ(lines_of(read_file(record())),
              (std::vector<std::string>{"3", "/S", "/UPDATE", "/R", "/dev/null", "/dev/null"}));
  }
}

// Unlike the installer programs, the image gets no chmod from the test: the 0755 seen afterwards
// comes from the install in the child, which shares the file system with the parent.
TEST_F(UpdateInstallTest, AnApplicationImageIsMadeExecutableAndStartedBare) {
  const fs::path file = download("Shell.AppImage", "#!/bin/sh\n" + recording_script(record()), 0);
  expect_handover(file);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0755));
  ASSERT_TRUE(wait_for_file(record()));
  EXPECT_EQ(lines_of(read_file(record())),
            (std::vector<std::string>{"0", "/dev/null", "/dev/null"}));
}

// A program that runs from an image tells the new image which of the user's files to take the
// place of, and the digest of what was checked; the variables of its own start go no further.
TEST_F(UpdateInstallTest, AnImageHandsOverTheUsersFileAndTheCheckedDigest) {
  // This image records the two variables it was started with, one on each line.
  const std::string bytes =
      "#!/bin/sh\nprintf '%s\\n' \"$VELTO_UPDATE_REPLACES\" "
      "\"$VELTO_UPDATE_SHA256\" > '" +
      record().string() + "'\n";
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> start;
    std::string replaces;
  };
  // In the second case APPIMAGE names the downloaded image, so the path handed over earlier must
  // win over it. The old digest "00" must not be passed on either.
  const Case cases[] = {
      {"started by the user",
       {{"APPIMAGE", "/home/u/Applications/Velto.AppImage"}},
       "/home/u/Applications/Velto.AppImage"},
      {"started by a handover",
       {{"APPIMAGE", "/tmp/velto-update/Velto-1.1.AppImage"},
        {"VELTO_UPDATE_REPLACES", "/home/u/Applications/Velto.AppImage"},
        {"VELTO_UPDATE_SHA256", "00"}},
       "/home/u/Applications/Velto.AppImage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(record());
    for (const auto& [name, value] : c.start) setenv(name, value, 1);
    // Has to follow the setenv calls, whose values it picks up, and to precede the fork, so that
    // the child inherits what was recorded.
    record_image_start(true);
    EXPECT_EQ(std::getenv("VELTO_UPDATE_REPLACES"), nullptr);
    EXPECT_EQ(std::getenv("VELTO_UPDATE_SHA256"), nullptr);
    const fs::path file = download("Shell.AppImage", bytes, 0);
    expect_handover(file);
    // The recorded start belongs to the whole process, so it is cleared before the next case and
    // the tests that follow.
    record_image_start(false);
    unsetenv("APPIMAGE");
    ASSERT_TRUE(wait_for_file(record()));
    EXPECT_EQ(lines_of(read_file(record())),
              (std::vector<std::string>{c.replaces, sha256sum_hex(environment.root(), bytes)}));
  }
  EXPECT_EQ(user_image(), std::nullopt);
}

// The child signals its other threads about every 10 ms. An exit delay that took an interrupted
// wait for a finished one would end the child long before 900 ms.
TEST_F(UpdateInstallTest, SignalsDoNotCutTheExitDelayShort) {
  environment.write_script("xdg-open", "exit 0\n");
  const fs::path file = download("Setup.deb", "package bytes", 0);
  const ChildOutcome outcome =
      install_in_child(slot, 1, std::chrono::seconds(5), WhileWaiting::InterruptThreads);
  EXPECT_EQ(outcome.answers, std::vector<std::string>{"ok " + file.string()});
  EXPECT_TRUE(exited_with(outcome.wait_status, 0)) << "wait status " << outcome.wait_status;
  EXPECT_GE(outcome.lifetime, std::chrono::milliseconds(900));
}

TEST_F(UpdateInstallTest, ADownloadedProgramThatCannotRunKeepsTheShellRunning) {
  // A download is written without execute permission.
  const fs::path file = download("Setup.exe", "#!/bin/sh\n" + recording_script(record()), 0);
  // The child stays for 1500 ms, beyond the 900 ms that the exit delay is held to, so an exit
  // timer started despite the error could show up as 0 in place of 42.
  const ChildOutcome outcome = install_in_child(slot, 1, std::chrono::milliseconds(1500));
  EXPECT_EQ(outcome.answers, std::vector<std::string>{"error Permission denied (os error 13)"});
  EXPECT_TRUE(exited_with(outcome.wait_status, 42)) << "wait status " << outcome.wait_status;
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(UpdateInstallTest, AProgramOfAnotherSystemIsDescribed) {
  // The length is given because the literal contains zero bytes: without it the string would stop
  // after three.
  const fs::path file = download("Setup.exe", std::string("MZ\x90\0\3\0\0\0", 8), 8);
  // Made executable so that the refusal is about the format and not about permission.
  chmod(file.c_str(), 0755);
  const ChildOutcome outcome = install_in_child(slot, 1, std::chrono::milliseconds(1500));
  EXPECT_EQ(outcome.answers, std::vector<std::string>{"error Exec format error (os error 8)"});
  EXPECT_TRUE(exited_with(outcome.wait_status, 42)) << "wait status " << outcome.wait_status;
}

TEST_F(UpdateInstallTest, AMissingOpenerKeepsTheShellRunning) {
  // The search path is cut down to the private folder, where this test puts no xdg-open.
  setenv("PATH", environment.bin().c_str(), 1);
  download("Setup.deb", "package bytes", 0);
  const ChildOutcome outcome = install_in_child(slot, 1, std::chrono::milliseconds(1500));
  EXPECT_EQ(outcome.answers,
            std::vector<std::string>{"error No such file or directory (os error 2)"});
  EXPECT_TRUE(exited_with(outcome.wait_status, 42)) << "wait status " << outcome.wait_status;
}

// The second install comes while the first one's exit is already pending. It must still be
// answered and start the opener again, and the child still ends with 0.
TEST_F(UpdateInstallTest, TwoInstallsStartTwiceAndEndOnce) {
  environment.write_script("xdg-open", recording_script(record()));
  const fs::path file = download("Setup.deb", "package bytes", 13);
  const ChildOutcome outcome = install_in_child(slot, 2, std::chrono::seconds(5));
  EXPECT_EQ(outcome.answers,
            (std::vector<std::string>{"ok " + file.string(), "ok " + file.string()}));
  EXPECT_TRUE(exited_with(outcome.wait_status, 0)) << "wait status " << outcome.wait_status;
  EXPECT_GE(outcome.lifetime, std::chrono::milliseconds(900));
  const fs::path log = record().string() + ".log";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The openers may still be running after the child has ended, so the log is polled for up to ten
  // seconds.
  while (lines_of(read_file(log)).size() < 2 && std::chrono::steady_clock::now() < deadline) {
    usleep(10'000);
  }
  EXPECT_EQ(lines_of(read_file(log)).size(), 2u);
}

TEST_F(UpdateInstallTest, InstallLeavesTheSlotAsItWas) {
  const fs::path file = download("Setup.deb", "12345", 9);
  expect_install_error("size mismatch");
  // Taken only after install has returned. The install ran in this process, so these are the very
  // fields it worked with: 5 bytes received of 9, unchanged by the refusal.
  std::lock_guard lock(slot.mutex);
  EXPECT_EQ(slot.path, file);
  EXPECT_EQ(slot.total, 9u);
  EXPECT_EQ(slot.received, 5u);
}

// The name has to be in lower case already, as choose_handover is given it directly.
struct HandoverCase {
  std::string lowered_name;
  Handover expected;
};

// Lets googletest print the name of a failing case in place of its raw bytes.
std::ostream& operator<<(std::ostream& out, const HandoverCase& c) {
  return out << "name \"" << c.lowered_name << "\"";
}

class HandoverTest : public testing::TestWithParam<HandoverCase> {};

TEST_P(HandoverTest, IsChosenBySuffixInOrder) {
  EXPECT_EQ(choose_handover(GetParam().lowered_name), GetParam().expected);
}

// The end of the name decides: "x.appimage.exe" is an installer program and "x.exe.appimage" an
// image. Names that match neither kind go to the package opener, including the empty one and
// "exe", which lacks the dot.
INSTANTIATE_TEST_SUITE_P(Names, HandoverTest,
                         testing::Values(HandoverCase{"setup.exe", Handover::InstallerProgram},
                                         HandoverCase{"setup.msi", Handover::InstallerProgram},
                                         HandoverCase{"x.appimage", Handover::ApplicationImage},
                                         HandoverCase{"x.appimage.exe", Handover::InstallerProgram},
                                         HandoverCase{"x.exe.appimage", Handover::ApplicationImage},
                                         HandoverCase{"x.deb", Handover::PackageOpener},
                                         HandoverCase{"", Handover::PackageOpener},
                                         HandoverCase{"exe", Handover::PackageOpener}));

}  // namespace
