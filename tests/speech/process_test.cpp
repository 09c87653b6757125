/*
 * Starts real child processes to pin down run_and_wait, which gives the child's wait status, and
 * spawn_detached, which returns while the child may still be running. Both report a failed start
 * as an error text, not as an exit code. StandIns provides a scratch directory and a recorder
 * program whose arguments are read back, and children_of_this_process shows whether a child was
 * left behind.
 */
#include "webshell/host/child_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/speech/output_capture.h"
#include "tests/speech/stand_ins.h"

namespace {

TEST(RunAndWait, GivesTheWaitStatus) {
  for (int code : {0, 1, 7, 255}) {
    SCOPED_TRACE(testing::Message() << "exit " << code);
    auto status = webshell::run_and_wait("/bin/sh", {"-c", "exit " + std::to_string(code)},
                                         webshell::ChildStdio{});
    ASSERT_TRUE(status.ok()) << status.error();
    // The status is in the form waitpid gives, so the exit code has to be taken out with the W
    // macros.
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), code);
  }
  // $$ is the shell's own process id, so the shell ends by a signal and has no exit code.
  auto killed = webshell::run_and_wait("/bin/sh", {"-c", "kill -TERM $$"}, webshell::ChildStdio{});
  ASSERT_TRUE(killed.ok()) << killed.error();
  ASSERT_TRUE(WIFSIGNALED(*killed));
  EXPECT_EQ(WTERMSIG(*killed), SIGTERM);
}

TEST(RunAndWait, PassesEachArgumentVerbatim) {
  StandIns stand_ins;
  stand_ins.install_recorder("recorder");
  // Nearly all of these would change if a shell read them: the empty one would vanish, "a b" would
  // split, and $HOME and * would be expanded.
  const std::vector<std::string> args{"",  "a b", "$HOME", "'quoted'", "\"double\"", "; rm -rf x",
                                      "*", "-x",  "--",    "\\n",      smile()};
  auto status = webshell::run_and_wait("recorder", args, webshell::ChildStdio{});
  ASSERT_TRUE(status.ok()) << status.error();
  Record expected = args;
  // The recorder notes its own name ahead of the arguments. Comparing with a list of one record
  // also shows that it ran exactly once.
  expected.insert(expected.begin(), "recorder");
  EXPECT_EQ(stand_ins.records(), std::vector<Record>{expected});
}

TEST(SpawnProcess, DescribesAStartFailure) {
  StandIns stand_ins;
  std::string not_executable = stand_ins.directory() + "/bin/plain-file";
  // Mode 0644 has no execute bit, so the file exists but starting it fails with error 13.
  close(open(not_executable.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  struct Row {
    std::string program;
    std::string expected;
  };
  // The bare name plain-file must give error 13 and not 2: it is found on the search path but may
  // not be executed.
  const Row rows[] = {
      {"no-such-program", "No such file or directory (os error 2)"},
      {"/no/such/path", "No such file or directory (os error 2)"},
      {"plain-file", "Permission denied (os error 13)"},
      {not_executable, "Permission denied (os error 13)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "program " << row.program);
    auto waited = webshell::run_and_wait(row.program, {"x"}, webshell::ChildStdio{});
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error(), row.expected);
    auto detached = webshell::spawn_detached(
        row.program, {"x"}, webshell::ChildStdio{webshell::Stdio::Null, webshell::Stdio::Null});
    ASSERT_FALSE(detached.ok());
    EXPECT_EQ(detached.error(), row.expected);
  }
  // Four rows with two starts each make eight failures, and none may leave a child behind.
  EXPECT_TRUE(children_of_this_process().empty());
}

TEST(SpawnProcess, RefusesNulBytesBeforeStarting) {
  StandIns stand_ins;
  stand_ins.install_recorder("recorder");
  // The lengths are given because a plain literal would end at its first NUL. Programs receive C
  // strings, so "a\0b" would arrive as "a". The second list starts with a good argument, so
  // checking only the first one is not enough.
  const std::vector<std::vector<std::string>> argument_lists{
      {std::string("a\0b", 3)},
      {"fine", std::string("\0", 1)},
  };
  for (const auto& args : argument_lists) {
    auto waited = webshell::run_and_wait("recorder", args, webshell::ChildStdio{});
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error(), "nul byte found in provided data");
    auto detached = webshell::spawn_detached("recorder", args, webshell::ChildStdio{});
    ASSERT_FALSE(detached.ok());
    EXPECT_EQ(detached.error(), "nul byte found in provided data");
  }
  // Ten characters: recorder, the NUL and x. Cut at the NUL, the name would match the installed
  // recorder and start it.
  auto bad_name =
      webshell::run_and_wait(std::string("recorder\0x", 10), {}, webshell::ChildStdio{});
  ASSERT_FALSE(bad_name.ok());
  EXPECT_EQ(bad_name.error(), "nul byte found in provided data");
  EXPECT_TRUE(children_of_this_process().empty());
  EXPECT_TRUE(stand_ins.records().empty());
}

TEST(SpawnProcess, SendsChosenStreamsToTheNullDevice) {
  struct Row {
    webshell::ChildStdio stdio;
    const char* out;
    const char* err;
  };
  const Row rows[] = {
      {{webshell::Stdio::Inherit, webshell::Stdio::Inherit}, "to out\n", "to err\n"},
      {{webshell::Stdio::Null, webshell::Stdio::Inherit}, "", "to err\n"},
      {{webshell::Stdio::Inherit, webshell::Stdio::Null}, "to out\n", ""},
      {{webshell::Stdio::Null, webshell::Stdio::Null}, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "out null " << (row.stdio.out == webshell::Stdio::Null)
                                    << ", err null " << (row.stdio.err == webshell::Stdio::Null));
    StandIns stand_ins;
    // Declared after stand_ins and so destroyed before it, as its files lie in that directory.
    OutputCapture capture(stand_ins.directory());
    auto status =
        webshell::run_and_wait("/bin/sh", {"-c", "echo to out; echo to err >&2"}, row.stdio);
    // The streams go back before the checks, so that failure messages reach the real output and
    // not the capture files.
    capture.stop();
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(capture.out(), row.out);
    EXPECT_EQ(capture.err(), row.err);
  }
}

TEST(SpawnDetached, ReturnsAtOnceAndTheChildIsReaped) {
  StandIns stand_ins;
  std::string fifo = stand_ins.directory() + "/gate";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The child blocks on the gate until the test opens it.
  auto started =
      webshell::spawn_detached("/bin/sh", {"-c", "read line < \"$1\"; exit 5", "sh", fifo},
                               webshell::ChildStdio{webshell::Stdio::Null, webshell::Stdio::Null});
  ASSERT_TRUE(started.ok()) << started.error();
  // Opening a FIFO for reading blocks until a writer opens it, so the child is certainly still
  // there to be counted.
  EXPECT_EQ(children_of_this_process().size(), 1u);
  // This open in turn waits until the child has opened its end, so the write has a reader.
  int gate = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(gate, 0);
  ASSERT_EQ(write(gate, "go\n", 3), 3);
  close(gate);
  EXPECT_TRUE(wait_until_no_children());
}

TEST(SpawnDetached, ManyChildrenLeaveNoZombie) {
  // Twenty children ending close together show whether one is missed when several exits coincide.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(webshell::spawn_detached("/bin/sh", {"-c", "exit 0"}, webshell::ChildStdio{}).ok());
  }
  EXPECT_TRUE(wait_until_no_children());
}

}  // namespace
