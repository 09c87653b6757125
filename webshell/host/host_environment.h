#pragma once

// The environment of the user's session, for programs of the host that the shell starts.
//
// A launcher that changes variables for the shell (an application image pointing the toolkit at
// its bundled modules, for example) records first what it changes: ORIGINAL_ENV_NAMES lists the
// names, separated by ':', and ORIGINAL_ENV_<NAME> holds the original value of each one that was
// set. A host program must not inherit the launcher's values: they name files that are gone once
// the shell has ended.

#include <optional>
#include <string>
#include <vector>

namespace webshell {

// `environment` ("NAME=value" entries) with every recorded variable given back its original value
// or removed when it was unset, and the records themselves removed. Without records it is
// returned unchanged.
std::vector<std::string> host_environment_of(const std::vector<std::string>& environment);

// The process's own environment, as the user's session gave it (host_environment_of applied).
class HostEnvironment {
 public:
  HostEnvironment();
  // With `added` ("NAME=value" entries) set on top, in place of any of the same names.
  explicit HostEnvironment(const std::vector<std::string>& added);
  HostEnvironment(const HostEnvironment&) = delete;
  HostEnvironment& operator=(const HostEnvironment&) = delete;

  // A NULL-terminated vector for posix_spawn and exec; valid as long as this object.
  char* const* envp() const { return m_pointers.data(); }

 private:
  std::vector<std::string> m_entries;
  std::vector<char*> m_pointers;
};

// Records, as a launcher would, that the shell itself is about to change the
// variable `name` for its own process, so that host programs get it as it was.
// Call it before the change, while no other thread of ours exists.
void record_own_environment_change(const std::string& name);

// The directory the user started from when a launcher has moved the shell elsewhere (it records
// it as OWD); nothing otherwise. A host program should start there, not in the launcher's
// directory, which disappears when the shell ends.
std::optional<std::string> host_working_directory();

}  // namespace webshell
