#pragma once

// Who may call what: permissions name commands, a capability grants
// permissions to windows and to local or remote pages, and the resolved access
// list answers each call.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webshell/core/result.h"
#include "webshell/url/url_pattern.h"

namespace webshell {

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// A named bundle of permissions (a "default set").
struct PermissionSet {
  std::string identifier;
  std::vector<std::string> permissions;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;      // label patterns, "*" matches any run
  std::vector<std::string> webviews;     // label patterns
  bool local = false;                    // pages served from the embedded assets
  std::vector<std::string> remote_urls;  // URL pattern constructor strings
  std::vector<std::string> permissions;  // permission or permission-set identifiers
};

// The calling document as the web view reports it.
struct CallerOrigin {
  enum class Kind { Local, Remote, Opaque };
  Kind kind = Kind::Opaque;
  std::string url;  // the origin's serialisation for a remote page
};

std::string access_refusal_text(std::string_view command);

class AccessList {
 public:
  static Result<AccessList> resolve(const std::vector<Capability>& capabilities,
                                    const std::vector<Permission>& permissions,
                                    const std::vector<PermissionSet>& sets);

  bool allows(std::string_view command, std::string_view window_label,
              std::string_view webview_label, const CallerOrigin& origin) const;
  // Whether any capability grants anything at all to `origin` in that window: the pages the
  // application is made of, as opposed to whatever else a window may come to show.
  bool admits(std::string_view window_label, std::string_view webview_label,
              const CallerOrigin& origin) const;

  std::size_t allowed_name_count() const { return m_allowed.size(); }

 private:
  struct Entry {
    enum class Kind { Local, Remote } kind;
    std::optional<url::UrlPattern> pattern;  // for remote entries
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
  };
  static bool accepts(const Entry& entry, std::string_view window_label,
                      std::string_view webview_label, const CallerOrigin& origin);
  static bool any_accepts(const std::map<std::string, std::vector<Entry>, std::less<>>& entries,
                          std::string_view command, std::string_view window_label,
                          std::string_view webview_label, const CallerOrigin& origin);

  std::map<std::string, std::vector<Entry>, std::less<>> m_allowed;
  std::map<std::string, std::vector<Entry>, std::less<>> m_denied;
};

}  // namespace webshell
