/*
 * Replaces the programs on PATH with shell scripts that log their calls, and reads that log back
 * for the tests. The constructor makes a temporary directory and redirects the environment, the
 * install methods write scripts into its "bin", and records() parses what they append. The waiting
 * helpers poll while turning the default GLib main context, so callbacks of the code under test
 * can run meanwhile. The environment belongs to the whole process, so two StandIns must not
 * overlap unless the inner one ends first.
 */
#include "tests/speech/stand_ins.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

// records() splits on line ends and on this line, so logged arguments should contain neither.
constexpr const char* separator = "=====";

// Within single quotes the shell takes everything literally except the quote itself, which is
// closed, escaped and reopened: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

// Collects the arguments into one record and appends it with a single printf.
std::string recording_lines(const std::string& name, const std::string& log) {
  // The call "spd-say -C" logs the lines "spd-say", "-C" and the separator, and an empty argument
  // leaves an empty line. Passing the record through %s keeps percent signs and backslashes in it
  // intact. The scripts get by with shell built-ins, since PATH offers no other tools.
  return "record=" + shell_quoted(name + "\n") +
         "\n"
         "for arg in \"$@\"; do record=\"$record$arg\n\"; done\n"
         "printf '%s" +
         separator + "\\n' \"$record\" >> " + shell_quoted(log) + "\n";
}

template <typename Predicate>
bool run_main_loop_until(Predicate done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Handles everything pending without blocking, then sleeps briefly so that the condition is
    // checked again soon.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

StandIns::StandIns() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/speech-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so the string afterwards holds the real
  // path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  m_directory = pattern;
  m_log = m_directory + "/calls.log";
  // The old values must be saved before the setenv calls below replace them.
  for (const char* name : {"PATH", "HOME", "TMPDIR"}) {
    const char* value = std::getenv(name);
    // The marker tells an unset variable from an empty one, so the destructor can unset it again.
    m_saved_environment.emplace_back(name, value ? value : std::string("\x01unset"));
  }
  setenv("PATH", (m_directory + "/bin").c_str(), 1);
  setenv("HOME", m_directory.c_str(), 1);
  setenv("TMPDIR", m_directory.c_str(), 1);
  std::filesystem::create_directory(m_directory + "/bin");
}

StandIns::~StandIns() {
  for (const auto& [name, value] : m_saved_environment) {
    if (value == "\x01unset")
      unsetenv(name.c_str());
    else
      setenv(name.c_str(), value.c_str(), 1);
  }
  // The overload with an error code does not throw on a failed removal, which would end the
  // process from a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(m_directory, ignored);
}

void StandIns::write_script(const std::string& name, const std::string& body) {
  std::string path = m_directory + "/bin/" + name;
  std::string temporary = path + ".new";
  {
    // The inner block closes the stream, so the text is flushed and the file is no longer open for
    // writing when it becomes runnable.
    std::ofstream out(temporary);
    out << "#!/bin/sh\n" << body;
  }
  chmod(temporary.c_str(), 0755);
  // Renamed into place, so a script is never seen half written.
  std::filesystem::rename(temporary, path);
}

void StandIns::install_speech_client(int exit_status) {
  write_script("spd-say", recording_lines("spd-say", m_log) +
                              "echo \"spd-say output $*\"\n"
                              "echo \"spd-say errors $*\" >&2\n"
                              "exit " +
                              std::to_string(exit_status) + "\n");
}

void StandIns::remove_speech_client() {
  std::filesystem::remove(m_directory + "/bin/spd-say");
}

void StandIns::install_probe(ProbeAnswer answer) {
  // The test is the script's last command, so its status becomes the exit status. For "spd-say" it
  // checks bin/spd-say, and a file that is not executable counts as absent.
  std::string verdict = answer == ProbeAnswer::AlwaysYes
                            ? std::string("exit 0\n")
                            : "[ -x " + shell_quoted(m_directory + "/bin/") + "\"$1\" ]\n";
  write_script("which", recording_lines("which", m_log) +
                            "echo \"which output $*\"\n"
                            "echo \"which errors $*\" >&2\n" +
                            verdict);
}

void StandIns::remove_probe() {
  std::filesystem::remove(m_directory + "/bin/which");
}

void StandIns::install_recorder(const std::string& name) {
  write_script(name, recording_lines(name, m_log));
}

std::vector<Record> StandIns::records() const {
  std::vector<Record> records;
  std::ifstream in(m_log);
  Record current;
  std::string line;
  // Before the first call there is no log file; the stream then fails to open and the result is
  // empty.
  while (std::getline(in, line)) {
    if (line == separator) {
      records.push_back(std::move(current));
      // A moved-from vector has no guaranteed content, so it is emptied before the next record.
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  // A record still being written has no separator yet and is left out.
  return records;
}

std::vector<Record> StandIns::wait_for_records(std::size_t count) const {
  // A timeout is not reported. The caller gets what is there, which may also be more than count,
  // so its comparison shows both missing and extra calls.
  run_main_loop_until([&] { return records().size() >= count; });
  return records();
}

std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (!proc) return children;
  pid_t self = getpid();
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Skips entries such as "self" or "meminfo", whose names are not numbers throughout.
    if (*end != '\0' || pid <= 0) continue;
    // A process may end between the listing and the read (the read then fails
    // with ESRCH, which a file stream reports by throwing): it is no child then.
    int fd =
        ::open((std::string("/proc/") + entry->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[1024];
    ssize_t length = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (length <= 0) continue;
    std::string stat(buffer, static_cast<std::size_t>(length));
    // The name in parentheses may hold anything; the fields follow its last ")".
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    // The state and the parent's id come right after the name: "12 (sh) S 7" yields "S" and 7.
    fields >> state >> parent;
    if (parent == self) children.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return children;
}

bool wait_until_no_children() {
  return run_main_loop_until([] { return children_of_this_process().empty(); });
}

std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // The backslash is escaped as well, so a literal "\x41" in the text cannot be mistaken for an
    // escaped byte.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
      out += buffer;
    }
  }
  return out;
}

std::string repeat(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}
