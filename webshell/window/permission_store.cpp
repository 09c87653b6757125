/*
 * Keeps permission answers in a sorted map and mirrors them to a JSON file. A store built with a
 * directory loads that file once; lookups then use the map alone, and each new answer changes the
 * map before the whole file is written again. Parsing is all or nothing: one bad entry discards
 * the full list, so a damaged file can't yield a partial set of answers. The formatter and the
 * parser must agree on member names, answer words and version.
 */
#include "webshell/window/permission_store.h"

#include <simdjson.h>

#include <nlohmann/json.hpp>

#include "webshell/host/kept_file.h"

namespace webshell::detail {

namespace {

// What marks the file as this store's; anything else is someone else's file.
constexpr std::string_view kFileKind = "webshell-permission-answers";
// Parsing demands exactly this number, so raising it makes files already written read as holding
// no answers.
constexpr int64_t kFileVersion = 1;
// Far more than any user answers; a larger file is none of ours.
constexpr size_t kMaxFileSize = 1 << 20;

// A missing key, a value that isn't a string and an empty string all give nullopt. simdjson passes
// the lookup error along the chain, so one check at the end covers them.
std::optional<std::string> text_member(simdjson::dom::object object, const char* key) {
  std::string_view text;
  if (object.at_key(key).get_string().get(text) != simdjson::SUCCESS || text.empty())
    return std::nullopt;
  // Copied because the view points into memory owned by the parser, which dies when parsing
  // returns.
  return std::string(text);
}

}  // namespace

std::optional<PermissionAnswers> parse_permission_file(std::string_view text) {
  // Must outlive root, list and every view taken from them.
  simdjson::dom::parser parser;
  simdjson::dom::object root;
  if (parser.parse(simdjson::padded_string(text)).get_object().get(root) != simdjson::SUCCESS)
    return std::nullopt;
  std::string_view kind;
  int64_t version = 0;
  simdjson::dom::array list;
  if (root.at_key("kind").get_string().get(kind) != simdjson::SUCCESS || kind != kFileKind ||
      root.at_key("version").get_int64().get(version) != simdjson::SUCCESS ||
      version != kFileVersion || root.at_key("answers").get_array().get(list) != simdjson::SUCCESS)
    return std::nullopt;
  PermissionAnswers answers;
  for (simdjson::dom::element item : list) {
    simdjson::dom::object entry;
    if (item.get_object().get(entry) != simdjson::SUCCESS) return std::nullopt;
    auto origin = text_member(entry, "origin");
    auto permission = text_member(entry, "permission");
    auto answer = text_member(entry, "answer");
    if (!origin || !permission || !answer) return std::nullopt;
    PermissionAnswer value;
    if (*answer == "allow")
      value = PermissionAnswer::Allow;
    else if (*answer == "block")
      value = PermissionAnswer::Block;
    else
      return std::nullopt;
    // This store never writes one pair twice.
    if (!answers.emplace(std::pair{std::move(*origin), std::move(*permission)}, value).second)
      return std::nullopt;
  }
  return answers;
}

std::string format_permission_file(const PermissionAnswers& answers) {
  nlohmann::json list = nlohmann::json::array();
  // The map iterates by origin, then permission, so equal answers give identical text.
  for (const auto& [key, answer] : answers)
    list.push_back({{"origin", key.first},
                    {"permission", key.second},
                    {"answer", answer == PermissionAnswer::Allow ? "allow" : "block"}});
  nlohmann::json file = {{"kind", kFileKind}, {"version", kFileVersion}, {"answers", list}};
  // With the replace handler, invalid UTF-8 becomes U+FFFD instead of making dump throw.
  return file.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

PermissionAnswers read_permission_answers(const std::string& directory) {
  auto text = read_kept_file(directory + "/" + kPermissionFileName, kMaxFileSize);
  if (!text) return {};
  return parse_permission_file(*text).value_or(PermissionAnswers{});
}

Result<void> write_permission_answers(const std::string& directory,
                                      const PermissionAnswers& answers) {
  return replace_kept_file(directory + "/" + kPermissionFileName, format_permission_file(answers));
}

PermissionStore::PermissionStore(std::string directory)
    : m_directory(std::move(directory)),
      m_answers(m_directory.empty() ? PermissionAnswers{} : read_permission_answers(m_directory)) {}

std::optional<PermissionAnswer> PermissionStore::find(const std::string& origin,
                                                      const std::string& permission) const {
  auto it = m_answers.find({origin, permission});
  if (it == m_answers.end()) return std::nullopt;
  return it->second;
}

std::optional<PermissionAnswer> PermissionStore::find_all(
    const std::string& origin, const std::vector<std::string>& permissions) const {
  // Without this, an empty request would pass the loop untouched and count as allowed.
  if (permissions.empty()) return std::nullopt;
  bool all_allowed = true;
  for (const auto& permission : permissions) {
    auto answer = find(origin, permission);
    if (answer == PermissionAnswer::Block) return PermissionAnswer::Block;
    // No early return here, as a later permission may still be blocked: camera unanswered and
    // microphone blocked gives Block, while camera allowed and microphone unanswered gives
    // nullopt.
    if (!answer) all_allowed = false;
  }
  if (all_allowed) return PermissionAnswer::Allow;
  return std::nullopt;
}

Result<void> PermissionStore::keep(const std::string& origin, const std::string& permission,
                                   PermissionAnswer answer) {
  // Assignment replaces an earlier answer for the pair; emplace would leave the old one.
  m_answers[{origin, permission}] = answer;
  if (m_directory.empty()) return {};
  return write_permission_answers(m_directory, m_answers);
}

}  // namespace webshell::detail
