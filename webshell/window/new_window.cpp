#include "webshell/window/new_window.h"

#include "webshell/host/desktop_opener.h"
#include "webshell/url/url.h"

namespace webshell::detail {

namespace {

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri) {
    auto address = external_address(uri, webkit_navigation_action_is_user_gesture(action));
    // A failed start leaves nothing for the page to see: window.open answers
    // null either way.
    if (address) (void)open_with_desktop(*address);
  }
  // No web view: nothing opens inside the shell.
  return nullptr;
}

}  // namespace

std::optional<std::string> external_address(std::string_view uri, bool user_gesture) {
  if (!user_gesture) return std::nullopt;
  auto url = webshell::url::parse(uri);
  if (!url.ok()) return std::nullopt;
  const std::string& scheme = url->scheme;
  if (scheme != "https" && scheme != "http" && scheme != "mailto") return std::nullopt;
  if (scheme != "mailto" && (!url->host || url->host->empty())) return std::nullopt;
  // The serialized address begins with its scheme, so the opener can never
  // take it for an option.
  return url->href();
}

void open_new_windows_externally(WebKitWebView* web_view) {
  g_signal_connect(web_view, "create", G_CALLBACK(on_create), nullptr);
}

}  // namespace webshell::detail
