#pragma once

// Recording stand-ins for the speech client and the probe, first and alone on
// PATH in a directory of the test's own. Each appends its arguments, one a
// line, then a separator line, to a log the test reads.

#include <sys/types.h>

#include <string>
#include <vector>

using Record = std::vector<std::string>;

enum class ProbeAnswer { ClientPresent, AlwaysYes };

class StandIns {
 public:
  // Makes the directory and points PATH, HOME and TMPDIR into it.
  StandIns();
  // Puts the environment back and removes the directory.
  ~StandIns();
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  // "spd-say": records, prints a line on standard output and on standard
  // error, exits with the given status.
  void install_speech_client(int exit_status = 0);
  void remove_speech_client();
  // "which": records; with ClientPresent it succeeds only when the speech
  // client stand-in exists, with AlwaysYes it always succeeds.
  void install_probe(ProbeAnswer answer = ProbeAnswer::ClientPresent);
  void remove_probe();
  // A recording stand-in under any name.
  void install_recorder(const std::string& name);

  const std::string& directory() const { return m_directory; }
  std::vector<Record> records() const;
  // Waits, running the main loop, until the log holds `count` records.
  std::vector<Record> wait_for_records(std::size_t count) const;

 private:
  void write_script(const std::string& name, const std::string& body);

  std::string m_directory;
  std::string m_log;
  std::vector<std::pair<std::string, std::string>> m_saved_environment;
};

// The processes whose parent is this one, zombies included.
std::vector<pid_t> children_of_this_process();
// Runs the main loop until this process has no children left; false when
// some are still there after a generous deadline.
bool wait_until_no_children();

// The text with bytes outside printable ASCII written as \xNN, for traces.
std::string printable(const std::string& text);

// Repeats a text.
std::string repeat(const std::string& text, std::size_t times);

// A character that takes four bytes in UTF-8.
inline std::string smile() {
  return "\xF0\x9F\x98\x80";
}
