/*
 * Turns the configured capabilities into two maps from command name to entries, one for allowing
 * and one for denying, and answers calls from them. Resolving expands permission sets and compiles
 * remote URL patterns once, so a bad identifier or pattern fails there and not during a call.
 * Afterwards a query looks only at the entries, which hold their own copies of labels and
 * patterns. An entry fits a caller when both its origin and one of its labels match.
 */
#include "webshell/ipc/access.h"

#include <set>

namespace webshell {

std::string access_refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

namespace {

// Label patterns: "*" matches any run of characters, everything else itself.
bool label_matches(std::string_view pattern, std::string_view label) {
  // On a mismatch the scan returns to the last star and lets it take one more character. With
  // "a*bc" and "abbc", the star first takes nothing, "c" fails against the second "b", then the
  // star takes the first "b" and the rest matches.
  std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// An empty pattern list matches no label.
bool any_label_matches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& pattern : patterns)
    if (label_matches(pattern, label)) return true;
  return false;
}

}  // namespace

Result<AccessList> AccessList::resolve(const std::vector<Capability>& capabilities,
                                       const std::vector<Permission>& permissions,
                                       const std::vector<PermissionSet>& sets) {
  // These maps point into the arguments and serve only during this call. When an identifier occurs
  // twice, the later definition wins.
  std::map<std::string, const Permission*, std::less<>> by_id;
  for (const auto& permission : permissions) by_id[permission.identifier] = &permission;
  std::map<std::string, const PermissionSet*, std::less<>> sets_by_id;
  for (const auto& set : sets) sets_by_id[set.identifier] = &set;

  AccessList list;
  for (const auto& capability : capabilities) {
    // Expand sets (which may name further sets) into permissions.
    std::vector<const Permission*> granted;
    std::set<std::string> seen;
    // Filled in reverse because the work is taken from the back, which keeps the configured order.
    std::vector<std::string> pending(capability.permissions.rbegin(),
                                     capability.permissions.rend());
    while (!pending.empty()) {
      std::string id = std::move(pending.back());
      pending.pop_back();
      // Skipping identifiers already seen ends the loop even when sets name each other, and grants
      // a permission reached twice only once.
      if (!seen.insert(id).second) continue;
      // A permission hides a set with the same identifier.
      if (auto it = by_id.find(id); it != by_id.end()) {
        granted.push_back(it->second);
      } else if (auto set = sets_by_id.find(id); set != sets_by_id.end()) {
        pending.insert(pending.end(), set->second->permissions.rbegin(),
                       set->second->permissions.rend());
      } else {
        return make_error("capability " + capability.identifier + " names the unknown permission " +
                          id);
      }
    }

    // One entry for local pages plus one for each remote URL. A capability with neither yields no
    // entries, so its permissions reach no caller.
    std::vector<Entry> entries;
    if (capability.local)
      entries.push_back(
          Entry{Entry::Kind::Local, std::nullopt, capability.windows, capability.webviews});
    for (const auto& url : capability.remote_urls) {
      auto pattern = url::UrlPattern::compile(url);
      if (!pattern.ok())
        return make_error("capability " + capability.identifier + ": remote URL " + url + ": " +
                          pattern.error());
      entries.push_back(Entry{Entry::Kind::Remote, std::move(pattern.value()), capability.windows,
                              capability.webviews});
    }
    for (const Permission* permission : granted) {
      for (const auto& name : permission->allow) {
        auto& target = list.m_allowed[name];
        target.insert(target.end(), entries.begin(), entries.end());
      }
      // Denials get the same entries as grants, so they bind only the windows and origins of this
      // capability.
      for (const auto& name : permission->deny) {
        auto& target = list.m_denied[name];
        target.insert(target.end(), entries.begin(), entries.end());
      }
    }
  }
  return list;
}

bool AccessList::accepts(const Entry& entry, std::string_view window_label,
                         std::string_view webview_label, const CallerOrigin& origin) {
  bool origin_ok = false;
  switch (origin.kind) {
    case CallerOrigin::Kind::Local:
      origin_ok = entry.kind == Entry::Kind::Local;
      break;
    case CallerOrigin::Kind::Remote:
      // The kind is tested first because only remote entries hold a pattern to dereference.
      origin_ok = entry.kind == Entry::Kind::Remote && entry.pattern->test(origin.url);
      break;
    case CallerOrigin::Kind::Opaque:
      origin_ok = false;
      break;
  }
  if (!origin_ok) return false;
  // One matching label is enough, either the window's or the web view's.
  return any_label_matches(entry.windows, window_label) ||
         any_label_matches(entry.webviews, webview_label);
}

bool AccessList::any_accepts(const std::map<std::string, std::vector<Entry>, std::less<>>& entries,
                             std::string_view command, std::string_view window_label,
                             std::string_view webview_label, const CallerOrigin& origin) {
  auto it = entries.find(command);
  if (it == entries.end()) return false;
  for (const auto& entry : it->second)
    if (accepts(entry, window_label, webview_label, origin)) return true;
  return false;
}

bool AccessList::allows(std::string_view command, std::string_view window_label,
                        std::string_view webview_label, const CallerOrigin& origin) const {
  // Denials are asked first, so one matching denial outweighs grants from any capability.
  if (any_accepts(m_denied, command, window_label, webview_label, origin)) return false;
  return any_accepts(m_allowed, command, window_label, webview_label, origin);
}

bool AccessList::admits(std::string_view window_label, std::string_view webview_label,
                        const CallerOrigin& origin) const {
  // Only grants count here: a caller whose sole command is also denied is still admitted.
  for (const auto& [command, entries] : m_allowed)
    for (const auto& entry : entries)
      if (accepts(entry, window_label, webview_label, origin)) return true;
  return false;
}

}  // namespace webshell
