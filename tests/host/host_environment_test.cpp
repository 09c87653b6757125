/*
 * Checks which environment and working directory a child program gets once the changes made by a
 * launcher and by the shell itself are undone. The rules are tested three ways:
 * host_environment_of on plain lists of NAME=value entries, HostEnvironment built over the live
 * process environment, and a real /bin/sh started through run_and_wait. Tests that change the live
 * environment or the working directory put them back, because both belong to the whole process and
 * would reach later tests.
 */
#include "webshell/host/host_environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "webshell/host/child_process.h"

namespace {

using Entries = std::vector<std::string>;

// The order of entries is not part of what is tested, so both sides of a comparison go through
// here; duplicates survive sorting and still make it fail.
Entries sorted(Entries entries) {
  std::sort(entries.begin(), entries.end());
  return entries;
}

TEST(HostEnvironment, WhatTheShellChangesForItselfIsGivenBack) {
  // Both after a launcher's own record, which keeps the user's value.
  ASSERT_EQ(0, setenv("VELTO_TEST_SET_BEFORE", "user", 1));
  ASSERT_EQ(0, unsetenv("VELTO_TEST_UNSET_BEFORE"));
  ASSERT_EQ(0, setenv("VELTO_TEST_LAUNCHER", "launcher's", 1));
  // A launcher's record has two parts: ORIGINAL_ENV_NAMES lists the changed names, separated by
  // colons, and ORIGINAL_ENV_ plus a name holds the value from before. A listed name without such
  // a value was unset before.
  ASSERT_EQ(0, setenv("ORIGINAL_ENV_NAMES", "VELTO_TEST_LAUNCHER", 1));
  ASSERT_EQ(0, setenv("ORIGINAL_ENV_VELTO_TEST_LAUNCHER", "user's", 1));
  for (const char* name :
       {"VELTO_TEST_SET_BEFORE", "VELTO_TEST_UNSET_BEFORE", "VELTO_TEST_LAUNCHER"}) {
    // Recording has to come before setenv, while the earlier value can still be read.
    webshell::record_own_environment_change(name);
    ASSERT_EQ(0, setenv(name, "shell's", 1));
  }
  webshell::HostEnvironment host;
  Entries seen;
  // The filter also lets ORIGINAL_ENV_ entries through, so a record that leaked to the child would
  // fail the comparison.
  for (char* const* entry = host.envp(); *entry; ++entry)
    if (std::string(*entry).find("VELTO_TEST_") != std::string::npos ||
        std::string(*entry).starts_with("ORIGINAL_ENV_"))
      seen.emplace_back(*entry);
  // VELTO_TEST_UNSET_BEFORE is missing here on purpose: it had no value before, so it must
  // disappear and not come back empty.
  EXPECT_EQ(sorted({"VELTO_TEST_LAUNCHER=user's", "VELTO_TEST_SET_BEFORE=user"}), sorted(seen));
  for (const char* name :
       {"VELTO_TEST_SET_BEFORE", "VELTO_TEST_UNSET_BEFORE", "VELTO_TEST_LAUNCHER",
        "ORIGINAL_ENV_NAMES", "ORIGINAL_ENV_VELTO_TEST_LAUNCHER",
        "ORIGINAL_ENV_VELTO_TEST_SET_BEFORE"})
    unsetenv(name);
}

TEST(HostEnvironment, GivesBackWhatALauncherChanged) {
  struct Row {
    const char* what;
    Entries environment;
    Entries expected;
  };
  // In the row with several names, APPIMAGE, APPDIR and OWD are listed without an original value
  // and go. LANG is not listed, so it keeps C.UTF-8 and the stray ORIGINAL_ENV_LANG=xx is dropped.
  const Row rows[] = {
      {"no records: unchanged",
       {"PATH=/usr/bin", "HOME=/home/u"},
       {"PATH=/usr/bin", "HOME=/home/u"}},
      {"set by the launcher, unset before: removed",
       {"PATH=/usr/bin", "GIO_MODULE_DIR=/tmp/.mount_x/usr/lib/gio/modules",
        "ORIGINAL_ENV_NAMES=GIO_MODULE_DIR"},
       {"PATH=/usr/bin"}},
      {"changed by the launcher: the original value",
       {"GTK_PATH=/tmp/.mount_x/lib", "ORIGINAL_ENV_NAMES=GTK_PATH",
        "ORIGINAL_ENV_GTK_PATH=/usr/lib/gtk"},
       {"GTK_PATH=/usr/lib/gtk"}},
      {"unset by the launcher: back, with '=' and an empty value kept",
       {"ORIGINAL_ENV_NAMES=WEBKIT_FORCE_SANDBOX:EMPTY", "ORIGINAL_ENV_WEBKIT_FORCE_SANDBOX=a=b",
        "ORIGINAL_ENV_EMPTY="},
       {"EMPTY=", "WEBKIT_FORCE_SANDBOX=a=b"}},
      {"several names; an unrecorded variable with the prefix of a record stays out",
       {"APPDIR=/tmp/.mount_x", "APPIMAGE=/home/u/A.AppImage", "OWD=/home/u", "LANG=C.UTF-8",
        "ORIGINAL_ENV_NAMES=APPIMAGE:APPDIR:OWD", "ORIGINAL_ENV_LANG=xx"},
       {"LANG=C.UTF-8"}},
      {"records without a list are dropped",
       {"ORIGINAL_ENV_HOME=/x", "HOME=/home/u"},
       {"HOME=/home/u"}},
      {"a name that merely begins like a recorded one is kept",
       {"GST_PLUGIN_PATH=/tmp/.mount_x/gst", "GST_PLUGIN_PATH_1_0=/host",
        "ORIGINAL_ENV_NAMES=GST_PLUGIN_PATH"},
       {"GST_PLUGIN_PATH_1_0=/host"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(sorted(row.expected), sorted(webshell::host_environment_of(row.environment)))
        << row.what;
  }
}

// A file that cannot be opened reads as empty text, so missing output shows up as a failed
// comparison.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What a child program really receives: started through the shell's own spawning.
TEST(HostEnvironment, ChildProgramsStartWithTheUsersEnvironmentWhereTheUserStarted) {
  char scratch[] = "/tmp/host-environment-test-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(scratch));
  std::string owd = std::string(scratch) + "/started-here";
  std::string launcher_dir = std::string(scratch) + "/launcher";
  ASSERT_EQ(0, mkdir(owd.c_str(), 0700));
  ASSERT_EQ(0, mkdir(launcher_dir.c_str(), 0700));
  char previous[4096];
  ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
  // The test stands in one directory while OWD names another, so the child's pwd tells which of
  // the two it was started in.
  ASSERT_EQ(0, chdir(launcher_dir.c_str()));

  setenv("GIO_MODULE_DIR", "/tmp/.mount_x/usr/lib/gio/modules", 1);
  setenv("GTK_IM_MODULE_FILE", "/tmp/.mount_x/immodules.cache", 1);
  setenv("ORIGINAL_ENV_GTK_IM_MODULE_FILE", "/home/u/im.cache", 1);
  setenv("OWD", owd.c_str(), 1);
  setenv("ORIGINAL_ENV_NAMES", "OWD:GIO_MODULE_DIR:GTK_IM_MODULE_FILE", 1);
  std::string out = std::string(scratch) + "/out";
  // The word sh fills $0 and the output path becomes $1. That path is absolute, so the file lands
  // in the same place whichever directory the child starts in.
  auto status = webshell::run_and_wait(
      "/bin/sh",
      {"-c",
       "{ pwd; env | grep -E '^(GIO_MODULE_DIR|GTK_IM_MODULE_FILE|OWD|ORIGINAL_ENV)' | sort; } > "
       "\"$1\"",
       "sh", out},
      webshell::ChildStdio{});
  // Cleaning up comes before the status is checked, because a failing ASSERT returns from the test
  // at once and would leave the variables set.
  for (const char* name : {"GIO_MODULE_DIR", "GTK_IM_MODULE_FILE",
                           "ORIGINAL_ENV_GTK_IM_MODULE_FILE", "OWD", "ORIGINAL_ENV_NAMES"})
    unsetenv(name);
  ASSERT_EQ(0, chdir(previous));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(0, status.value());
  // OWD and GIO_MODULE_DIR were recorded without an original value, so the grep finds only the
  // restored GTK_IM_MODULE_FILE.
  EXPECT_EQ(owd + "\nGTK_IM_MODULE_FILE=/home/u/im.cache\n", read_file(out));

  // Without a launcher's record the child starts where we are.
  ASSERT_EQ(0, chdir(launcher_dir.c_str()));
  status =
      webshell::run_and_wait("/bin/sh", {"-c", "pwd > \"$1\"", "sh", out}, webshell::ChildStdio{});
  ASSERT_EQ(0, chdir(previous));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(launcher_dir + "\n", read_file(out));
  std::string remove = "rm -rf '" + std::string(scratch) + "'";
  ASSERT_EQ(0, system(remove.c_str()));
}

}  // namespace

namespace {

TEST(HostEnvironment, AddedVariablesGoOnTopInPlaceOfTheSameNames) {
  ASSERT_EQ(0, setenv("VELTO_TEST_ADDED", "user's", 1));
  ASSERT_EQ(0, unsetenv("VELTO_TEST_NEW"));
  // One name exists already and one is new, which covers both replacing and adding; a leftover
  // VELTO_TEST_ADDED=user's would appear as a third entry.
  webshell::HostEnvironment host({"VELTO_TEST_ADDED=ours", "VELTO_TEST_NEW=also ours"});
  std::vector<std::string> seen;
  for (char* const* entry = host.envp(); *entry; ++entry)
    if (std::string(*entry).starts_with("VELTO_TEST_")) seen.emplace_back(*entry);
  EXPECT_EQ(sorted({"VELTO_TEST_ADDED=ours", "VELTO_TEST_NEW=also ours"}), sorted(seen));
  // Our own environment is as it was.
  EXPECT_STREQ("user's", std::getenv("VELTO_TEST_ADDED"));
  EXPECT_EQ(nullptr, std::getenv("VELTO_TEST_NEW"));
  unsetenv("VELTO_TEST_ADDED");
}

}  // namespace
