/*
 * Rebuilds the environment that host programs should see from the process's own one and the
 * records of what was changed in it. The records live in environment variables themselves, so a
 * launcher's and the shell's own are read alike. Recording adds to them, while building an
 * environment for a child applies them and strips them out. Each call reads the process
 * environment afresh, so a change must be recorded before a child's environment is built.
 */
#include "webshell/host/host_environment.h"

#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

extern char** environ;

namespace webshell {

namespace {

constexpr std::string_view kNames = "ORIGINAL_ENV_NAMES";
constexpr std::string_view kSavedPrefix = "ORIGINAL_ENV_";

std::string_view name_of(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// Compares whole names between the colons, so "PATH" is not found in a list that holds only
// "GTK_PATH".
bool recorded(const std::vector<std::string>& environment, std::string_view name) {
  for (const std::string& entry : environment) {
    if (name_of(entry) != kNames) continue;
    std::string_view list = std::string_view(entry).substr(kNames.size() + 1);
    while (!list.empty()) {
      std::size_t end = list.find(':');
      if (list.substr(0, end) == name) return true;
      if (end == std::string_view::npos) break;
      list.remove_prefix(end + 1);
    }
  }
  return false;
}

}  // namespace

// For example, with LANG=C, A=1, ORIGINAL_ENV_NAMES=LANG:A and ORIGINAL_ENV_LANG=fa_IR, the result
// is LANG=fa_IR alone: A has no saved value, so it was unset before and is dropped.
std::vector<std::string> host_environment_of(const std::vector<std::string>& environment) {
  std::set<std::string, std::less<>> changed;
  for (const std::string& entry : environment) {
    if (name_of(entry) != kNames) continue;
    std::string_view list = std::string_view(entry).substr(kNames.size() + 1);
    while (!list.empty()) {
      std::size_t end = list.find(':');
      if (!list.substr(0, end).empty()) changed.emplace(list.substr(0, end));
      if (end == std::string_view::npos) break;
      list.remove_prefix(end + 1);
    }
  }
  if (changed.empty()) {
    // Records without a list of names would still be the launcher's, not the user's.
    std::vector<std::string> result;
    for (const std::string& entry : environment) {
      if (name_of(entry) != kNames && !name_of(entry).starts_with(kSavedPrefix))
        result.push_back(entry);
    }
    return result;
  }

  std::map<std::string, std::string, std::less<>> originals;
  for (const std::string& entry : environment) {
    std::string_view name = name_of(entry);
    if (!name.starts_with(kSavedPrefix)) continue;
    std::string_view original = name.substr(kSavedPrefix.size());
    // A saved value counts only if its name is in the list. An empty one still counts, which keeps
    // "set but empty" apart from "unset".
    if (changed.contains(original) && entry.size() > name.size())
      originals.emplace(std::string(original), entry.substr(name.size() + 1));
  }

  std::vector<std::string> result;
  for (const std::string& entry : environment) {
    std::string_view name = name_of(entry);
    if (name == kNames || name.starts_with(kSavedPrefix) || changed.contains(name)) continue;
    result.push_back(entry);
  }
  for (const auto& [name, value] : originals) result.push_back(name + "=" + value);
  return result;
}

HostEnvironment::HostEnvironment() : HostEnvironment(std::vector<std::string>()) {}

HostEnvironment::HostEnvironment(const std::vector<std::string>& added) {
  std::vector<std::string> own;
  for (char** entry = environ; entry && *entry; ++entry) own.emplace_back(*entry);
  m_entries = host_environment_of(own);
  for (const std::string& entry : added) {
    // Erasing first leaves one entry for each added name, so if `added` repeats a name, its last
    // entry wins.
    std::erase_if(m_entries, [&](const std::string& e) { return name_of(e) == name_of(entry); });
    m_entries.push_back(entry);
  }
  m_pointers.reserve(m_entries.size() + 1);
  // Pointers are taken only once the entries are final: a later push_back could move the strings
  // and leave these dangling.
  for (std::string& entry : m_entries) m_pointers.push_back(entry.data());
  m_pointers.push_back(nullptr);
}

void record_own_environment_change(const std::string& name) {
  std::vector<std::string> own;
  for (char** entry = environ; entry && *entry; ++entry) own.emplace_back(*entry);
  // A launcher's record of it comes first: that value is the user's.
  if (recorded(own, name)) return;
  // An unset variable gets no saved value, only its name in the list, which is how it is later
  // known to have been unset.
  if (const char* value = std::getenv(name.c_str()))
    setenv((std::string(kSavedPrefix) + name).c_str(), value, 1);
  const char* names = std::getenv(std::string(kNames).c_str());
  // The old list is copied before setenv replaces it; "A" becomes "A:B" when B is recorded.
  std::string list = names && *names ? std::string(names) + ":" + name : name;
  setenv(std::string(kNames).c_str(), list.c_str(), 1);
}

std::optional<std::string> host_working_directory() {
  std::vector<std::string> own;
  for (char** entry = environ; entry && *entry; ++entry) own.emplace_back(*entry);
  // OWD counts only when the list names it; a variable of that name which the user happens to have
  // set is ignored.
  if (!recorded(own, "OWD")) return std::nullopt;
  const char* directory = std::getenv("OWD");
  if (!directory || directory[0] != '/') return std::nullopt;
  return std::string(directory);
}

}  // namespace webshell
