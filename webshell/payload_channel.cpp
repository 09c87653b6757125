#include "webshell/payload_channel.h"

#include <string>

namespace webshell::detail {

namespace {

constexpr const char* kChannelKey = "webshell-payload-channel";
constexpr guint kExpiryTickMs = 250;

struct Channel {
  PayloadStore store;
  guint timer = 0;

  ~Channel() {
    if (timer) g_source_remove(timer);
  }

  void tick_while_busy() {
    if (timer || store.empty()) return;
    timer = g_timeout_add(
        kExpiryTickMs,
        [](gpointer data) -> gboolean {
          auto* channel = static_cast<Channel*>(data);
          channel->store.expire(PayloadStore::Clock::now());
          if (!channel->store.empty()) return G_SOURCE_CONTINUE;
          channel->timer = 0;
          return G_SOURCE_REMOVE;
        },
        this);
  }
};

Channel* channel_of(WebKitWebView* web_view) {
  return static_cast<Channel*>(g_object_get_data(G_OBJECT(web_view), kChannelKey));
}

// The engine's script messages carry strings, not buffers: a payload is the
// UTF-8 text of a string, or bytes sent as base64 text.
bool payload_bytes(JSCValue* value, bool base64, std::string& out) {
  if (!jsc_value_is_string(value)) return false;
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  out.assign(data ? data : "", data ? size : 0);
  g_bytes_unref(bytes);
  if (base64) {
    gsize decoded = 0;
    g_base64_decode_inplace(out.data(), &decoded);
    out.resize(decoded);
  }
  return true;
}

std::string string_at(JSCValue* array, unsigned index) {
  JSCValue* value = jsc_value_object_get_property_at_index(array, index);
  std::string text;
  if (jsc_value_is_string(value)) {
    gchar* chars = jsc_value_to_string(value);
    text = chars;
    g_free(chars);
  }
  g_object_unref(value);
  return text;
}

// Any frame can post here; whatever is not [id, payload] or
// [id, payload, "base64"] is ignored.
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* web_view = static_cast<WebKitWebView*>(data);
  Channel* channel = channel_of(web_view);
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  if (!channel || !jsc_value_is_array(message)) return;
  std::string id = string_at(message, 0);
  if (!PayloadStore::valid_id(id)) return;
  bool base64 = string_at(message, 2) == "base64";
  JSCValue* payload_value = jsc_value_object_get_property_at_index(message, 1);
  std::string payload;
  if (payload_bytes(payload_value, base64, payload)) {
    channel->store.put(std::move(id), std::move(payload), PayloadStore::Clock::now());
    channel->tick_while_busy();
  }
  g_object_unref(payload_value);
}

void forget_document(WebKitWebView* web_view) {
  if (Channel* channel = channel_of(web_view)) channel->store.clear();
}

}  // namespace

void attach_payload_channel(WebKitUserContentManager* manager, WebKitWebView* web_view) {
  g_object_set_data_full(G_OBJECT(web_view), kChannelKey, new Channel,
                         [](gpointer data) { delete static_cast<Channel*>(data); });
  std::string signal = std::string("script-message-received::") + kPayloadChannel;
  // Ends with the web view, whoever else holds the manager.
  g_signal_connect_object(manager, signal.c_str(), G_CALLBACK(on_message), web_view,
                          static_cast<GConnectFlags>(0));
  webkit_user_content_manager_register_script_message_handler(manager, kPayloadChannel);
  // Payloads belong to the document that posted them.
  g_signal_connect(web_view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_COMMITTED) forget_document(view);
                   }),
                   nullptr);
  g_signal_connect(web_view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason,
                                  gpointer) { forget_document(view); }),
                   nullptr);
}

void claim_payload(WebKitWebView* web_view, std::string_view id, PayloadStore::Taker taker) {
  Channel* channel = channel_of(web_view);
  if (!channel) {
    taker(make_error("the web view has no payload channel"));
    return;
  }
  channel->store.claim(id, PayloadStore::Clock::now(), std::move(taker));
  channel->tick_while_busy();
}

void discard_payload(WebKitWebView* web_view, std::string_view id) {
  if (Channel* channel = channel_of(web_view)) channel->store.discard(id);
}

}  // namespace webshell::detail
