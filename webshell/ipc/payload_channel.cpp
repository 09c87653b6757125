#include "webshell/ipc/payload_channel.h"

#include <gio/gunixfdlist.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

// The payload's bytes from the start of the memory file the extension sent:
// read, never mapped, so that nothing the web process does to the file later
// can fault the shell.
bool read_payload_file(GUnixFDList* files, gint32 index, guint64 size, std::string& out) {
  if (!files || index < 0 || index >= g_unix_fd_list_get_length(files)) return false;
  int fd = g_unix_fd_list_get(files, index, nullptr);  // a duplicate, closed here
  if (fd < 0) return false;
  // A file that holds the bytes named; memory is taken only then.
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<guint64>(status.st_size) < size) {
    close(fd);
    return false;
  }
  // Room for the JSON reader's padding too, so that it need not copy.
  out.reserve(size + 64);
  out.resize(size);
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  close(fd);
  return done == size;
}

std::string id_of(GVariant* body) {
  GVariant* value = g_variant_get_child_value(body, 0);
  std::string id = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return id;
}

// A payload message: (id, index of the file in the message's list, length).
void take_payload(Channel& channel, WebKitUserMessage* message, GVariant* body) {
  if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sht)"))) return;
  std::string id = id_of(body);
  if (!PayloadStore::valid_id(id)) return;
  gint32 index = 0;
  guint64 size = 0;
  g_variant_get(body, "(sht)", nullptr, &index, &size);
  if (size > channel.store.limits().max_bytes) {
    channel.store.refuse_oversized(std::move(id));
    return;
  }
  std::string payload;
  if (!read_payload_file(webkit_user_message_get_fd_list(message), index, size, payload)) return;
  channel.store.put(std::move(id), std::move(payload), PayloadStore::Clock::now());
  channel.note_held();
  channel.tick_while_busy();
}

// The extension's messages; nothing else is taken. A payload too large for
// the store is refused before it is copied.
gboolean on_message(WebKitWebView* web_view, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  Channel* channel = channel_of(web_view);
  GVariant* body = webkit_user_message_get_parameters(message);
  if (g_strcmp0(name, kPayloadTooLargeMessage) == 0) {
    if (channel && body && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
      std::string id = id_of(body);
      if (PayloadStore::valid_id(id)) channel->store.refuse_oversized(std::move(id));
    }
    return TRUE;
  }
  if (g_strcmp0(name, kPayloadMessage) != 0) return FALSE;
  if (channel) take_payload(*channel, message, body);
  // The extension writes its next payload into the same file once told that
  // this one has been read.
  webkit_user_message_send_reply(message, webkit_user_message_new(kPayloadReadMessage, nullptr));
  return TRUE;
}

void forget_document(WebKitWebView* web_view) {
  if (Channel* channel = channel_of(web_view)) channel->store.clear();
}

}  // namespace

void attach_payload_channel(WebKitWebView* web_view) {
  g_object_set_data_full(G_OBJECT(web_view), kChannelKey, new Channel,
                         [](gpointer data) { delete static_cast<Channel*>(data); });
  g_signal_connect(web_view, "user-message-received", G_CALLBACK(on_message), nullptr);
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
