/*
 * Checks a detached signature by running gpgv in a temporary directory. check_detached_signature
 * turns the armored keys into a binary keyring, writes keyring, signature and signed data as new
 * files, runs gpgv over them with a time limit and lets judge read the status lines it left.
 * Trouble on the way, from a full disk to a killed child, becomes CannotCheck with a detail, which
 * keeps it apart from a verdict on the signature. The directory object lives until the verdict is
 * made and then removes the files.
 */
#include "src/update/gpgv.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "src/update/armor.h"
#include "webshell/host/child_process.h"
#include "webshell/host/os_error.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kVerifier = "gpgv";

webshell::Error os_failure(int errnum) {
  return webshell::make_error(webshell::describe_os_error(errnum));
}

// A directory of our own for one check, removed with everything in it when done.
class PrivateDirectory {
 public:
  static webshell::Result<PrivateDirectory> make() {
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error) base = "/tmp";
    // mkdtemp replaces the six X characters in place, so `pattern` holds the real path afterwards.
    std::string pattern = (base / "velto-verify.XXXXXX").native();
    // mkdtemp makes it 0700.
    if (mkdtemp(pattern.data()) == nullptr) return os_failure(errno);
    return PrivateDirectory(pattern);
  }
  PrivateDirectory(PrivateDirectory&& other) noexcept : m_path(std::move(other.m_path)) {
    // An empty path marks the moved-from object, whose destructor must not remove the directory
    // that the new object now owns.
    other.m_path.clear();
  }
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(PrivateDirectory&&) = delete;
  ~PrivateDirectory() {
    if (m_path.empty()) return;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }

  const fs::path& path() const { return m_path; }

 private:
  explicit PrivateDirectory(fs::path path) : m_path(std::move(path)) {}
  fs::path m_path;
};

// Creates a new file (never an existing one, never through a link) and hands it to `write`.
webshell::Result<void> write_new_file(const fs::path& path, const SignedDataWriter& write) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_failure(errno);
  webshell::Result<void> written = write(fd);
  // Closes whether or not the write succeeded, and saves errno at once. The writer's error is
  // reported first; a close error still counts, because some file systems report a failed write
  // only then.
  const int close_error = close(fd) == 0 ? 0 : errno;
  if (!written.ok()) return written;
  if (close_error != 0) return os_failure(close_error);
  return {};
}

webshell::Result<void> write_new_file(const fs::path& path, std::string_view bytes) {
  return write_new_file(path, [bytes](int fd) { return write_fully(fd, bytes); });
}

std::string read_text(const fs::path& path) {
  // A file that cannot be opened reads as empty text, which judge turns into CannotCheck.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

SignatureCheck cannot_check(std::string detail) {
  return SignatureCheck{SignatureVerdict::CannotCheck, std::move(detail)};
}

// The verdict from the machine-readable status lines ("[GNUPG:] KEYWORD ...") and the exit
// status. Good needs both a zero exit and a good signature line, and no bad one beside it.
SignatureCheck judge(const std::string& status_text, int exit_code) {
  bool good = false;
  bool bad = false;
  bool unknown_key = false;
  bool unusable_key = false;
  bool no_data = false;
  bool error = false;
  std::istringstream lines(status_text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string prefix;
    std::string keyword;
    words >> prefix >> keyword;
    if (prefix != "[GNUPG:]") continue;
    if (keyword == "GOODSIG") good = true;
    if (keyword == "BADSIG") bad = true;
    if (keyword == "NO_PUBKEY") unknown_key = true;
    // gpgv reports these in place of GOODSIG when the signature itself is correct but it or its
    // key has expired, or the key was revoked.
    if (keyword == "EXPKEYSIG" || keyword == "REVKEYSIG" || keyword == "EXPSIG") {
      unusable_key = true;
    }
    if (keyword == "NODATA") no_data = true;
    if (keyword == "ERRSIG") error = true;
  }
  // The order decides when several flags are set. gpgv sends ERRSIG together with NO_PUBKEY for a
  // missing key, so the key is tested before `error` and the answer is UnknownKey, not Unreadable.
  // Exit status 0 without a known status line matches none of the cases and falls through to
  // CannotCheck.
  if (bad) return {SignatureVerdict::Mismatch, {}};
  if (unknown_key) return {SignatureVerdict::UnknownKey, {}};
  if (unusable_key) return {SignatureVerdict::UnusableKey, {}};
  if (good && !error && exit_code == 0) return {SignatureVerdict::Good, {}};
  if (no_data || error) return {SignatureVerdict::Unreadable, {}};
  return cannot_check(std::string(kVerifier) + " gave no verdict (exit status " +
                      std::to_string(exit_code) + ")");
}

}  // namespace

webshell::Result<void> write_fully(int fd, std::string_view bytes) {
  // Of 10 bytes, a write that takes 4 leaves a view of the last 6 for the next round. A signal
  // that arrives before anything was written just repeats the call.
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

SignatureCheck check_detached_signature(std::string_view trusted_keys, std::string_view signature,
                                        const SignedDataWriter& write_signed_data,
                                        std::chrono::milliseconds limit) {
  // gpgv wants a binary keyring file, so the armor has to come off first.
  webshell::Result<std::string> keyring = dearmor_public_keys(trusted_keys);
  if (!keyring.ok()) return cannot_check("the built-in keys cannot be read: " + keyring.error());

  webshell::Result<PrivateDirectory> directory = PrivateDirectory::make();
  if (!directory.ok()) return cannot_check(directory.error());
  const fs::path& root = directory->path();
  const fs::path keyring_path = root / "trusted.gpg";
  const fs::path signature_path = root / "signature.asc";
  const fs::path data_path = root / "signed-data";
  const fs::path status_path = root / "status";
  if (webshell::Result<void> written = write_new_file(keyring_path, *keyring); !written.ok()) {
    return cannot_check(written.error());
  }
  if (webshell::Result<void> written = write_new_file(signature_path, signature); !written.ok()) {
    return cannot_check(written.error());
  }
  if (webshell::Result<void> written = write_new_file(data_path, write_signed_data);
      !written.ok()) {
    return cannot_check(written.error());
  }

  // --homedir: the private directory, so that no file of the user's (keyrings, options) counts.
  // --status-fd 1: the locale-independent status lines, into a file of ours.
  const std::vector<std::string> args = {
      "--homedir", root.native(),           "--keyring",       keyring_path.native(), "--status-fd",
      "1",         signature_path.native(), data_path.native()};
  webshell::ChildStdio stdio{webshell::Stdio::File, webshell::Stdio::Null, webshell::Stdio::Null,
                             status_path.native()};
  webshell::Result<int> status = webshell::run_and_wait_within(kVerifier, args, stdio, limit);
  if (!status.ok()) return cannot_check(std::string(kVerifier) + ": " + status.error());
  // The result is a raw wait status, so the exit code means something only after WIFEXITED has
  // been seen true.
  if (WIFSIGNALED(*status)) {
    return cannot_check(std::string(kVerifier) + " ended by signal " +
                        std::to_string(WTERMSIG(*status)));
  }
  if (!WIFEXITED(*status)) return cannot_check(std::string(kVerifier) + " did not end normally");
  return judge(read_text(status_path), WEXITSTATUS(*status));
}
