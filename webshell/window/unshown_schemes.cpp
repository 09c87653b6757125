/*
 * Each navigation's address is reduced to its scheme and checked against a fixed list plus the
 * shell's two schemes. A match leaves the decision untouched for WebKit's remaining handlers.
 * Anything else is ignored and the signal ends there.
 */
#include "webshell/window/unshown_schemes.h"

#include <string>

namespace webshell::detail {

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Response decisions are another class, which the cast below would not fit.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri || window_shows(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

bool window_shows(std::string_view address) {
  // The view may lack the terminating null that GLib needs.
  std::string text(address);
  const char* peeked = g_uri_peek_scheme(text.c_str());
  if (!peeked) return false;
  // So "SMB:share" gives "smb", matches nothing and is refused.
  std::string_view scheme = peeked;  // lower case
  // The last is the engine's own viewer of the PDF documents it shows.
  for (std::string_view shown :
       {"https", "http", "about", "data", "blob", "file", "javascript", "webkit-pdfjs-viewer"})
    if (scheme == shown) return true;
  return scheme == kAssetScheme || scheme == kIpcScheme;
}

void refuse_unshown_schemes(WindowRecord& window) {
  g_signal_connect(window.web_view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

}  // namespace webshell::detail
