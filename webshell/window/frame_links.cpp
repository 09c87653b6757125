#include "webshell/window/frame_links.h"

#include <jsc/jsc.h>

#include <algorithm>

namespace webshell::detail {

namespace {

constexpr const char* kWorld = "webshell-frames";
constexpr const char* kHandler = "webshellFrameNavigation";
// Long enough for the engine's question to follow the click; short enough that a click the page
// cancelled cannot be mistaken for a later one of the top-level document.
constexpr gint64 kMoment = 2 * G_USEC_PER_SEC;

// Runs in every frame but the top-level one. A link or form that targets another frame (the top,
// a parent) is that frame's navigation and is not told.
constexpr const char* kFrameScript = R"js(
(function () {
  if (window === window.top) return;
  var handler = window.webkit.messageHandlers.webshellFrameNavigation;
  function ownTarget(element) {
    var target = element.target;
    if (!target) {
      var base = document.querySelector('base[target]');
      target = base ? base.target : '';
    }
    return !target || target.toLowerCase() === '_self';
  }
  addEventListener('click', function (event) {
    if (!event.isTrusted) return;
    for (var node = event.target; node; node = node.parentNode) {
      if (node.localName === 'a' || node.localName === 'area') {
        if (node.href && ownTarget(node)) handler.postMessage(['link', String(node.href)]);
        return;
      }
    }
  }, true);
  addEventListener('submit', function (event) {
    var form = event.target;
    if (event.isTrusted && ownTarget(form)) handler.postMessage(['form', String(form.action)]);
  }, true);
})();
)js";

// A form sent by get puts its fields in the query: its action and its navigation's address are
// the same up to the query.
std::string_view without_query(std::string_view address) {
  return address.substr(0, std::min(address.find('?'), address.find('#')));
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_array(value)) return;
  JSCValue* kind = jsc_value_object_get_property_at_index(value, 0);
  JSCValue* address = jsc_value_object_get_property_at_index(value, 1);
  if (jsc_value_is_string(kind) && jsc_value_is_string(address)) {
    char* kind_text = jsc_value_to_string(kind);
    char* address_text = jsc_value_to_string(address);
    static_cast<FrameLinks*>(data)->told(kind_text, address_text);
    g_free(kind_text);
    g_free(address_text);
  }
  g_object_unref(kind);
  g_object_unref(address);
}

}  // namespace

FrameLinks::~FrameLinks() {
  if (!m_manager) return;
  g_signal_handler_disconnect(m_manager, m_handler);
  g_object_unref(m_manager);
}

void FrameLinks::attach(WebKitWebView* web_view) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(web_view);
  m_manager = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager));
  m_handler =
      g_signal_connect(manager, (std::string("script-message-received::") + kHandler).c_str(),
                       G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_in_world(manager, kHandler, kWorld);
  WebKitUserScript* script = webkit_user_script_new_for_world(
      kFrameScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

void FrameLinks::told(std::string_view kind, std::string_view address) {
  WebKitNavigationType type;
  if (kind == "link")
    type = WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  else if (kind == "form")
    type = WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED;
  else
    return;
  m_told.push_back({type, std::string(address), g_get_monotonic_time()});
}

bool FrameLinks::take(std::string_view target, WebKitNavigationType type) {
  gint64 now = g_get_monotonic_time();
  std::erase_if(m_told, [&](const Told& told) { return now - told.at > kMoment; });
  auto found = std::find_if(m_told.begin(), m_told.end(), [&](const Told& told) {
    if (told.type != type) return false;
    if (type == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED)
      return without_query(told.address) == without_query(target);
    return told.address == target;
  });
  if (found == m_told.end()) return false;
  m_told.erase(found);
  return true;
}

}  // namespace webshell::detail
