#pragma once

// Wing host/: the operating system (child programs, the desktop opener, the host's environment,
// the web content sandbox, errno texts). It uses core/ only.
//
// Starting child programs directly (no shell): a bare name is looked up on PATH,
// each argument is one element of the argument vector.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "webshell/core/result.h"

namespace webshell {

// File: the output goes into `ChildStdio::out_file`, created (0600) or emptied; for output
// streams only, so a caller can read what a program reports there once it has ended.
enum class Stdio { Inherit, Null, File };

struct ChildStdio {
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  Stdio in = Stdio::Inherit;
  std::string out_file = {};  // for out == Stdio::File
};

// Starts the program and returns its pid. Fails with "nul byte found in
// provided data" when the program or an argument holds U+0000 (nothing is
// started), or with the description of the OS error. The program gets the user's environment
// (see host_environment.h) with `added` ("NAME=value" entries) on top.
Result<pid_t> spawn_process(const std::string& program, const std::vector<std::string>& args,
                            ChildStdio stdio, const std::vector<std::string>& added = {});

// Starts the program and waits for it; the value is the raw wait status.
Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& args,
                         ChildStdio stdio);

// As run_and_wait, but a program still running after `limit` is killed and
// reaped, and the call fails with "did not end within N ms".
Result<int> run_and_wait_within(const std::string& program, const std::vector<std::string>& args,
                                ChildStdio stdio, std::chrono::milliseconds limit);

// Starts the program without waiting for it; it is reaped when it ends, so no
// zombie stays behind and the caller keeps no handle on it.
Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                            ChildStdio stdio, const std::vector<std::string>& added = {});

}  // namespace webshell
