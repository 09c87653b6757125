#include "webshell/payload_channel.h"

#include <JavaScriptCore/JavaScript.h>

#include <malloc.h>

#include <algorithm>
#include <string>

namespace webshell::detail {

namespace {

constexpr const char* kChannelKey = "webshell-payload-channel";
constexpr guint kExpiryTickMs = 250;

// Once the store has held this much, the memory is handed back to the
// system when it empties: a flood of payloads leaves nothing behind.
constexpr std::size_t kGiveBackBytes = std::size_t{32} << 20;

struct Channel {
  PayloadStore store;
  guint timer = 0;
  std::size_t held = 0;  // the most the store has held since memory was given back

  void note_held() { held = std::max(held, store.bytes()); }
  void give_back() {
    if (held < kGiveBackBytes) return;
    held = 0;
    malloc_trim(0);
  }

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
          channel->give_back();
          return G_SOURCE_REMOVE;
        },
        this);
  }
};

Channel* channel_of(WebKitWebView* web_view) {
  return static_cast<Channel*>(g_object_get_data(G_OBJECT(web_view), kChannelKey));
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD, as with TextEncoder.
void append_utf8(const JSChar* text, std::size_t length, std::string& out) {
  // An upper bound of the UTF-8 length (a surrogate pair counts 6 for its 4),
  // so that no more is allocated and cleared than needed.
  std::size_t room = 0;
  for (std::size_t i = 0; i < length; i++) room += 1 + (text[i] >= 0x80) + (text[i] >= 0x800);
  std::size_t at = out.size();
  // Room for the JSON reader's padding too, so that it need not copy.
  out.reserve(at + room + 64);
  out.resize(at + room);
  char* to = out.data() + at;
  std::size_t i = 0;
  while (i < length) {
    // Runs of ASCII, the common case, 16 at a time.
    if (i + 16 <= length) {
      unsigned high = 0;
      for (int k = 0; k < 16; k++) high |= text[i + k];
      if (high < 0x80) {
        for (int k = 0; k < 16; k++) to[k] = static_cast<char>(text[i + k]);
        to += 16;
        i += 16;
        continue;
      }
    }
    std::uint32_t c = text[i++];
    if (c < 0x80) {
      *to++ = static_cast<char>(c);
      continue;
    }
    if (c >= 0xd800 && c <= 0xdbff && i < length && text[i] >= 0xdc00 && text[i] <= 0xdfff) {
      c = 0x10000 + ((c - 0xd800) << 10) + (text[i++] - 0xdc00);
    } else if (c >= 0xd800 && c <= 0xdfff) {
      c = 0xfffd;
    }
    if (c < 0x800) {
      *to++ = static_cast<char>(0xc0 | (c >> 6));
    } else if (c < 0x10000) {
      *to++ = static_cast<char>(0xe0 | (c >> 12));
      *to++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    } else {
      *to++ = static_cast<char>(0xf0 | (c >> 18));
      *to++ = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      *to++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    }
    *to++ = static_cast<char>(0x80 | (c & 0x3f));
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
}

// Appends the string's UTF-8 text, unless it has more than `limit` UTF-16
// units. The JSC C interface hands out the characters where they are; the
// GLib one copies them twice more.
bool append_string(JSContextRef context, JSValueRef value, std::string& out,
                   std::size_t limit = 64) {
  if (!value || !JSValueIsString(context, value)) return false;
  JSStringRef string = JSValueToStringCopy(context, value, nullptr);
  if (!string) return false;
  std::size_t length = JSStringGetLength(string);
  bool fits = length <= limit;
  if (fits) append_utf8(JSStringGetCharactersPtr(string), length, out);
  JSStringRelease(string);
  return fits;
}

JSValueRef element(JSContextRef context, JSValueRef array, unsigned index) {
  JSObjectRef object = JSValueToObject(context, array, nullptr);
  return object ? JSObjectGetPropertyAtIndex(context, object, index, nullptr) : nullptr;
}

// The engine's script messages carry strings, not buffers: a payload is a
// string's text, or bytes sent as base64 text. One too large for the store is
// refused before it is copied.
bool payload_bytes(JSContextRef context, JSValueRef value, bool base64, std::size_t max_bytes,
                   std::string& out) {
  std::size_t limit = base64 ? max_bytes / 3 * 4 + 4 : max_bytes;
  if (!append_string(context, value, out, limit)) return false;
  if (base64) {
    gsize decoded = 0;
    g_base64_decode_inplace(out.data(), &decoded);
    out.resize(decoded);
  }
  return true;
}

// Any frame can post here; whatever is not [id, payload] or
// [id, payload, "base64"] is ignored.
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* web_view = static_cast<WebKitWebView*>(data);
  Channel* channel = channel_of(web_view);
  if (!channel) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSGlobalContextRef context = webkit_javascript_result_get_global_context(result);
  JSValueRef message = webkit_javascript_result_get_value(result);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!JSValueIsArray(context, message)) return;
  std::string id, encoding;
  append_string(context, element(context, message, 0), id);
  if (!PayloadStore::valid_id(id)) return;
  append_string(context, element(context, message, 2), encoding);
  std::string payload;
  JSValueRef value = element(context, message, 1);
  if (payload_bytes(context, value, encoding == "base64", channel->store.limits().max_bytes,
                    payload)) {
    channel->store.put(std::move(id), std::move(payload), PayloadStore::Clock::now());
    channel->note_held();
    channel->tick_while_busy();
  } else if (value && JSValueIsString(context, value)) {
    channel->store.refuse_oversized(std::move(id));
  }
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
