/*
 * Runs command-line tools with their output caught in a temporary file, and on top of that sets up
 * a throwaway gpg home with two ed25519 keys. The constructor makes the home, then the keys, then
 * exports both public halves, so signing later needs just the home and a signer's address. The gpg
 * calls pass through run_gpg, which puts the options for unattended use in front, and then
 * run_tool, which aborts the process on failure.
 */
#include "tests/update/signing_keys.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "webshell/host/child_process.h"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

std::string run_tool(const std::string& program, const std::vector<std::string>& args) {
  char pattern[] = "/tmp/velto-tool-output.XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) std::abort();
  close(fd);
  webshell::ChildStdio stdio{webshell::Stdio::File, webshell::Stdio::Inherit, webshell::Stdio::Null,
                             pattern};
  webshell::Result<int> status = webshell::run_and_wait(program, args, stdio);
  std::string output = read_all(pattern);
  unlink(pattern);
  // A child killed by a signal has no exit status, so WIFEXITED is asked before WEXITSTATUS. The
  // output file is unlinked by now, so aborting leaves none behind.
  if (!status.ok() || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    std::fprintf(stderr, "%s failed\n", program.c_str());
    std::abort();
  }
  return output;
}

SigningKeys::SigningKeys() {
  char pattern[] = "/tmp/velto-keys.XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_home = pattern;
  for (const char* user : {kPublisher, kOther}) {
    run_gpg({"--quick-gen-key", std::string("Test <") + user + ">", "ed25519", "sign", "never"});
  }
  m_publisher_key = run_gpg({"--armor", "--export", kPublisher});
  m_other_key = run_gpg({"--armor", "--export", kOther});
}

SigningKeys::~SigningKeys() {
  (void)run_tool("gpgconf", {"--homedir", m_home.native(), "--kill", "gpg-agent"});
  // With an error_code, remove_all reports a failure instead of throwing, which would end the
  // program from inside a destructor.
  std::error_code ignored;
  fs::remove_all(m_home, ignored);
}

std::string SigningKeys::run_gpg(std::vector<std::string> args) const {
  std::vector<std::string> full = {"--homedir", m_home.native(),   "--batch",
                                   "--quiet",   "--yes",           "--passphrase",
                                   "",          "--pinentry-mode", "loopback"};
  full.insert(full.end(), args.begin(), args.end());
  return run_tool("gpg", full);
}

std::string SigningKeys::sign(const char* signer, std::string_view data) const {
  const fs::path input = m_home / "to-sign";
  {
    // The inner scope closes the stream, so the data is flushed to disk before gpg opens the file.
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out << data;
  }
  return run_gpg(
      {"--armor", "--detach-sign", "--local-user", signer, "--output", "-", input.native()});
}
