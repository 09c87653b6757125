// Pages may not send a window to the shell's own schemes: the asset scheme
// (the application's built-in page, the shell's problem pages) and the command
// scheme. Only the shell itself loads those. A refused navigation leaves the
// current page where it is.

#include <string>
#include <string_view>

#include "webshell/app_core.h"
#include "webshell/recovery/page_keeper.h"

namespace webshell::detail {

namespace {

std::string_view scheme_of(const std::string& address) {
  const char* scheme = g_uri_peek_scheme(address.c_str());
  return scheme ? scheme : "";
}

bool is_internal(const std::string& address) {
  std::string_view scheme = scheme_of(address);
  return scheme == kAssetScheme || scheme == kIpcScheme;
}

// The application's own local pages may lead to one another.
bool is_local_page(const std::string& address) {
  return address.starts_with(std::string(kAssetScheme) + "://localhost/");
}

enum class Verdict { Allow, Refuse, Retry };

Verdict judge(PageKeeper& keeper, const std::string& target, WebKitNavigationType type) {
  if (!keeper.own_load.empty() && target == keeper.own_load) {
    keeper.own_load.clear();
    return Verdict::Allow;
  }
  // On a problem page, its button and a reload both mean: try the page again.
  // No other document is in the window then, so no page can reach this.
  if (is_shell_page(keeper.committed) && !keeper.failed.empty() &&
      (target == retry_address() ||
       (type == WEBKIT_NAVIGATION_TYPE_RELOAD && target == keeper.committed)))
    return Verdict::Retry;
  if (!is_internal(target)) return Verdict::Allow;
  if (scheme_of(target) == kAssetScheme) {
    if (type == WEBKIT_NAVIGATION_TYPE_RELOAD && target == keeper.committed &&
        !is_shell_page(target))
      return Verdict::Allow;
    if (is_local_page(target) && is_local_page(keeper.committed)) return Verdict::Allow;
  }
  return Verdict::Refuse;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto& keeper = *static_cast<PageKeeper*>(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  switch (judge(keeper, target, webkit_navigation_action_get_navigation_type(action))) {
    case Verdict::Allow:
      return FALSE;  // the engine's default: use
    case Verdict::Refuse:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case Verdict::Retry:
      webkit_policy_decision_ignore(decision);
      retry(keeper);
      return TRUE;
  }
  return FALSE;
}

}  // namespace

void guard_navigation(PageKeeper& keeper) {
  g_signal_connect(keeper.web_view, "decide-policy", G_CALLBACK(on_decide_policy), &keeper);
}

}  // namespace webshell::detail
