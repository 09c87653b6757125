#include "webshell/window/outside_links.h"

#include "webshell/core/ui_text.h"
#include "webshell/host/desktop_opener.h"
#include "webshell/recovery/page_keeper.h"
#include "webshell/window/frame_links.h"
#include "webshell/window/history_keys.h"
#include "webshell/window/new_window.h"

namespace webshell::detail {

namespace {

struct OutsideLinks {
  explicit OutsideLinks(const std::vector<std::string>& patterns) : own(patterns) {}
  ~OutsideLinks() {
    if (open_action) g_object_unref(open_action);
  }
  OwnHosts own;
  FrameLinks frames;
  // Opens its string parameter in the desktop's browser: the context menu's items for a link or
  // an image in a new window.
  GSimpleAction* open_action = nullptr;
};

void open_in_browser(const std::string& address) {
  // A failed start has nobody to tell: the page stays as it was either way.
  (void)open_with_desktop(address);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto& links = *static_cast<OutsideLinks*>(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  const char* method = request ? webkit_uri_request_get_http_method(request) : nullptr;
  if (!uri) return FALSE;
  Navigation navigation{
      .type = webkit_navigation_action_get_navigation_type(action),
      .user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE,
      .redirect = webkit_navigation_action_is_redirect(action) != FALSE,
      .main_frame = true,
      .method = method ? method : "GET",
      .target = uri,
  };
  // Asked only of what could leave, so a frame's word is not spent on anything else.
  if (navigation.user_gesture && !navigation.redirect)
    navigation.main_frame = !links.frames.take(uri, navigation.type);
  auto address = browser_address(navigation, links.own);
  if (!address) return FALSE;
  webkit_policy_decision_ignore(decision);
  open_in_browser(*address);
  return TRUE;
}

// The engine's items for a link or an image in a new window would ask for a window the shell never
// opens, and its Open Link is not taken for the user's own: these open the address in the browser,
// with the rules of a new window a click asks for.
void on_open_action(GSimpleAction*, GVariant* parameter, gpointer) {
  auto address = external_address(g_variant_get_string(parameter, nullptr), true);
  if (address) open_in_browser(*address);
}

enum class MenuItem { Keep, Drop, OpenInBrowser };

MenuItem judge_item(WebKitContextMenuAction action, const char* uri, const OwnHosts& own) {
  bool external = uri && external_address(uri, true);
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
      // A link of the application's own, or to an address no browser gets, opens as before.
      return external && !own.contains_address(uri) ? MenuItem::OpenInBrowser : MenuItem::Keep;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
      // Nothing to open for a script, a file or the shell's own pages.
      return external ? MenuItem::OpenInBrowser : MenuItem::Drop;
    default:
      return MenuItem::Keep;
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult* hit, gpointer data) {
  auto& links = *static_cast<OutsideLinks*>(data);
  guint position = 0;
  while (position < webkit_context_menu_get_n_items(menu)) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, position);
    WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
    bool image = action == WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW;
    const char* uri = image ? webkit_hit_test_result_get_image_uri(hit)
                            : webkit_hit_test_result_get_link_uri(hit);
    switch (judge_item(action, uri, links.own)) {
      case MenuItem::Keep:
        ++position;
        break;
      case MenuItem::Drop:
        webkit_context_menu_remove(menu, item);
        break;
      case MenuItem::OpenInBrowser: {
        UiText label = action == WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK
                           ? UiText{"Open Link", "باز کردن پیوند"}
                       : image ? UiText{"Open Image in Browser", "باز کردن تصویر در مرورگر"}
                               : UiText{"Open Link in Browser", "باز کردن پیوند در مرورگر"};
        webkit_context_menu_remove(menu, item);
        webkit_context_menu_insert(
            menu,
            webkit_context_menu_item_new_from_gaction(G_ACTION(links.open_action), ui_text(label),
                                                      g_variant_new_string(uri)),
            static_cast<gint>(position++));
        break;
      }
    }
  }
  return FALSE;
}

}  // namespace

std::optional<std::string> browser_address(const Navigation& navigation, const OwnHosts& own) {
  if (!navigation.user_gesture || navigation.redirect || !navigation.main_frame)
    return std::nullopt;
  if (navigation.type == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED) {
    if (g_ascii_strcasecmp(std::string(navigation.method).c_str(), "GET") != 0) return std::nullopt;
  } else if (navigation.type != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    return std::nullopt;
  }
  if (own.contains_address(navigation.target)) return std::nullopt;
  return external_address(navigation.target, true);
}

void attach_outside_links(AppCore& core, WindowRecord& window) {
  // The guard's handler was connected with the keeper, and handlers run in the order they were
  // connected: its refusals of the shell's own schemes come first.
  g_return_if_fail(page_keeper(window.web_view) != nullptr);
  auto* links = new OutsideLinks(core.config().own_hosts);
  links->open_action = g_simple_action_new("open-in-browser", G_VARIANT_TYPE_STRING);
  g_signal_connect(links->open_action, "activate", G_CALLBACK(on_open_action), nullptr);
  g_object_set_data_full(G_OBJECT(window.web_view), "webshell-outside-links", links,
                         [](gpointer data) { delete static_cast<OutsideLinks*>(data); });
  links->frames.attach(window.web_view);
  g_signal_connect(window.web_view, "decide-policy", G_CALLBACK(on_decide_policy), links);
  g_signal_connect(window.web_view, "context-menu", G_CALLBACK(on_context_menu), links);
  attach_history_keys(window.window, window.web_view);
}

}  // namespace webshell::detail
