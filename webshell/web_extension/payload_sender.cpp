// The shell's part inside the engine's web process. For the main frame of
// each page it defines one function on the page's global object, under a name
// the shell chose for this run; the script API, which runs before any page
// script of the document, takes it and deletes it. The function hands a
// call's payload straight to the shell as a message of the web page: no
// script message handler, so no other frame can reach the channel, and the
// payload is read here, in the process that holds it, as text or raw bytes.

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>

#include <cstring>
#include <string>

namespace {

// The shell's names for the two messages (webshell/payload_channel.h).
constexpr const char* kPayloadMessage = "webshell-payload";
constexpr const char* kPayloadTooLargeMessage = "webshell-payload-too-large";
// What the shell may hold waiting is bounded in the shell (the payload store);
// what a single call may carry is bounded here, before anything is copied.
constexpr std::size_t kMaxPayloadBytes = std::size_t{256} << 20;

WebKitWebExtension* g_extension = nullptr;
std::string g_function_name;

void send(WebKitWebPage* page, WebKitUserMessage* message) {
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
}

// The payload in a sealed memory file of its own: the message carries only the
// descriptor, and the shell reads the bytes once, knowing they cannot change.
int sealed_file(const void* data, std::size_t size) {
  int fd = memfd_create("webshell-payload", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  const char* at = static_cast<const char*>(data);
  std::size_t left = size;
  while (left > 0) {
    ssize_t written = write(fd, at, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      close(fd);
      return -1;
    }
    at += written;
    left -= static_cast<std::size_t>(written);
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// (id, payload): the payload an ArrayBuffer or a view of one; the script API
// sends a JSON text as its UTF-8 bytes. One larger than the shell takes is not
// copied; the shell is told, so that the call gets its own error. Answers
// whether anything was sent.
gboolean post_payload(GPtrArray* arguments, gpointer data) {
  auto page_id = static_cast<guint64>(reinterpret_cast<guintptr>(data));
  if (arguments->len != 2) return FALSE;
  auto* id_value = static_cast<JSCValue*>(g_ptr_array_index(arguments, 0));
  auto* payload = static_cast<JSCValue*>(g_ptr_array_index(arguments, 1));
  if (!jsc_value_is_string(id_value)) return FALSE;
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, page_id);
  if (!page) return FALSE;

  gsize size = 0;
  gconstpointer start = nullptr;
  if (jsc_value_is_array_buffer(payload)) {
    start = jsc_value_array_buffer_get_data(payload, &size);
  } else if (jsc_value_is_typed_array(payload)) {
    start = jsc_value_typed_array_get_data(payload, nullptr);
    size = jsc_value_typed_array_get_size(payload);
  } else {
    return FALSE;
  }

  char* id = jsc_value_to_string(id_value);
  gboolean sent = TRUE;
  if (size > kMaxPayloadBytes) {
    send(page, webkit_user_message_new(kPayloadTooLargeMessage, g_variant_new("(s)", id)));
  } else if (int fd = sealed_file(start, size); fd >= 0) {
    GUnixFDList* files = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
    send(page, webkit_user_message_new_with_fd_list(
                   kPayloadMessage, g_variant_new("(sht)", id, 0, guint64{size}), files));
    g_object_unref(files);
  } else {
    sent = FALSE;
  }
  g_free(id);
  return sent;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* global = jsc_context_get_global_object(context);
  auto page_id = static_cast<guintptr>(webkit_web_page_get_id(page));
  JSCValue* function =
      jsc_value_new_function_variadic(context, nullptr, G_CALLBACK(post_payload),
                                      reinterpret_cast<gpointer>(page_id), nullptr, G_TYPE_BOOLEAN);
  // Not enumerable, not writable; configurable, so that the script API can delete it.
  jsc_value_object_define_property_data(global, g_function_name.c_str(),
                                        JSC_VALUE_PROPERTY_CONFIGURABLE, function);
  g_object_unref(function);
  g_object_unref(global);
  g_object_unref(context);
}

}  // namespace

// The shell passes the function's name as the initialization data.
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* user_data) {
  auto* data = const_cast<GVariant*>(user_data);
  if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE_STRING)) return;
  g_function_name = g_variant_get_string(data, nullptr);
  if (g_function_name.empty()) return;
  g_extension = extension;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
