// The shell's part inside the engine's web process. For the main frame of
// each page it defines one function on the page's global object, under a name
// the shell chose for this run; the script API, which runs before any page
// script of the document, takes it and deletes it. The function hands a
// call's payload straight to the shell as a message of the web page: no
// script message handler, so no other frame can reach the channel, and the
// payload's bytes are read here, in the process that holds them, and handed
// over in a memory file rather than copied through the engine's messages.

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The shell's names for the messages (webshell/payload_channel.h).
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

// Memory files the shell has read and given back, for the next payloads:
// writing into pages a file has costs a copy, into fresh ones their
// allocation too. Files grown past the size kept are closed instead.
constexpr std::size_t kSpareFiles = 2;
constexpr off_t kSpareFileBytes = off_t{16} << 20;
std::vector<int> g_spare_files;

int take_file() {
  if (g_spare_files.empty()) return memfd_create("webshell-payload", MFD_CLOEXEC);
  int fd = g_spare_files.back();
  g_spare_files.pop_back();
  return fd;
}

void give_back(int fd) {
  struct stat status {};
  if (g_spare_files.size() < kSpareFiles && fstat(fd, &status) == 0 &&
      status.st_size <= kSpareFileBytes) {
    g_spare_files.push_back(fd);
  } else {
    close(fd);
  }
}

bool write_from_start(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t written = pwrite(fd, at + done, size - done, static_cast<off_t>(done));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<std::size_t>(written);
  }
  return true;
}

// The shell answers once it has read the file; until then it is not touched.
void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  int fd = GPOINTER_TO_INT(data);
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
  if (reply) {
    g_object_unref(reply);
    give_back(fd);
  } else {
    close(fd);
  }
}

// The payload's bytes at the start of a memory file; the message carries the
// file's descriptor and the payload's length.
bool send_payload(WebKitWebPage* page, const char* id, const void* data, std::size_t size) {
  int fd = take_file();
  if (fd < 0) return false;
  GUnixFDList* files = g_unix_fd_list_new();
  bool sent = write_from_start(fd, data, size) && g_unix_fd_list_append(files, fd, nullptr) == 0;
  if (sent) {
    webkit_web_page_send_message_to_view(
        page,
        webkit_user_message_new_with_fd_list(kPayloadMessage,
                                             g_variant_new("(sht)", id, 0, guint64{size}), files),
        nullptr, on_read, GINT_TO_POINTER(fd));
  } else {
    close(fd);
  }
  g_object_unref(files);
  return sent;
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
  } else {
    sent = send_payload(page, id, start, size);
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
