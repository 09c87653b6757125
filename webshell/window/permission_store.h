#pragma once

// The answers the user gave to pages' permission requests, one per origin and
// permission, kept in a small JSON file of the storage directory.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webshell/core/result.h"

namespace webshell::detail {

// The file in the storage directory that holds the answers.
inline constexpr const char* kPermissionFileName = "permission-answers.json";

enum class PermissionAnswer { Allow, Block };

// (origin, permission) -> answer; the origin is its serialisation ("https://host:port"), the
// permission a short name such as "notifications".
using PermissionAnswers = std::map<std::pair<std::string, std::string>, PermissionAnswer>;

// The answers of a file this store wrote; a file that is no such file (broken, cut short,
// written by something else) holds none: the user is asked again.
std::optional<PermissionAnswers> parse_permission_file(std::string_view text);
std::string format_permission_file(const PermissionAnswers& answers);

// The answers kept in `directory`; none when the file is absent, unreadable, not a regular file
// or not one this store wrote.
PermissionAnswers read_permission_answers(const std::string& directory);
// Replaces the file in `directory` whole (a reader sees the old answers or the new ones), readable
// by the user alone; a link in the file's place is replaced, not followed.
Result<void> write_permission_answers(const std::string& directory,
                                      const PermissionAnswers& answers);

class PermissionStore {
 public:
  PermissionStore() = default;
  explicit PermissionStore(std::string directory);

  std::optional<PermissionAnswer> find(const std::string& origin,
                                       const std::string& permission) const;
  // The answer to a request for all of `permissions` at once (camera and microphone): allowed
  // when each is, blocked when one is, else none yet.
  std::optional<PermissionAnswer> find_all(const std::string& origin,
                                           const std::vector<std::string>& permissions) const;
  // Keeps the answer and writes the file; the answer holds for this run even when it cannot be
  // written.
  Result<void> keep(const std::string& origin, const std::string& permission,
                    PermissionAnswer answer);
  const PermissionAnswers& answers() const { return m_answers; }

 private:
  std::string m_directory;  // empty: nothing is written
  PermissionAnswers m_answers;
};

}  // namespace webshell::detail
