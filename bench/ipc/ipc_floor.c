/* The floor of the IPC benchmark: one window with one web view and a custom
 * scheme whose handler answers at once, with none of the shell's admission,
 * parsing or dispatch. The benchmark page calls it with fetch() as the shell's
 * script API calls its own scheme, so the difference between the two is what
 * the shell adds to the engine's transport.
 *
 * The scheme is registered secure and CORS-enabled, as the shell registers
 * its own, so an https page reaches it without mixed-content blocking.
 *
 *   POST floor-ipc://localhost/tiny   answered "null" without reading the body
 *   POST floor-ipc://localhost/bytes  body read to the end, answered with its
 *                                     length
 *
 * The page's address comes from IPC_FLOOR_URL. */

#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

#define FLOOR_SCHEME "floor-ipc"
#define READ_SIZE (1 << 20)

static void answer(WebKitURISchemeRequest* request, const char* origin, const char* body) {
  gsize size = strlen(body);
  GBytes* bytes = g_bytes_new(body, size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, (gint64)size);
  webkit_uri_scheme_response_set_status(response, 200, NULL);
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (origin && *origin)
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

typedef struct {
  WebKitURISchemeRequest* request;
  GInputStream* stream;
  char* origin;
  GByteArray* body;
} BodyRead;

static void body_read_free(BodyRead* read) {
  g_object_unref(read->request);
  if (read->stream) g_object_unref(read->stream);
  g_free(read->origin);
  g_byte_array_unref(read->body);
  g_free(read);
}

static void answer_length(BodyRead* read) {
  char text[32];
  snprintf(text, sizeof text, "%u", read->body->len);
  answer(read->request, read->origin, text);
  body_read_free(read);
}

static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  BodyRead* read = data;
  GError* error = NULL;
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
  if (!bytes) {
    webkit_uri_scheme_request_finish_error(read->request, error);
    g_error_free(error);
    body_read_free(read);
    return;
  }
  gsize size = 0;
  const guint8* chunk = g_bytes_get_data(bytes, &size);
  if (size == 0) {
    g_bytes_unref(bytes);
    answer_length(read);
    return;
  }
  g_byte_array_append(read->body, chunk, (guint)size);
  g_bytes_unref(bytes);
  g_input_stream_read_bytes_async(read->stream, READ_SIZE, G_PRIORITY_DEFAULT, NULL, on_read, read);
}

static void handle_request(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : NULL;
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!path || strcmp(path, "/bytes") != 0) {
    answer(request, origin, "null");
    return;
  }
  BodyRead* read = g_new0(BodyRead, 1);
  read->request = g_object_ref(request);
  read->origin = g_strdup(origin);
  goffset length = headers ? soup_message_headers_get_content_length(headers) : 0;
  read->body = g_byte_array_sized_new(length > 0 ? (guint)length : 0);
  read->stream = webkit_uri_scheme_request_get_http_body(request);
  if (!read->stream) {
    answer_length(read);
    return;
  }
  g_input_stream_read_bytes_async(read->stream, READ_SIZE, G_PRIORITY_DEFAULT, NULL, on_read, read);
}

int main(int argc, char** argv) {
  const char* url = g_getenv("IPC_FLOOR_URL");
  if (!url || !*url) {
    fprintf(stderr, "%s: IPC_FLOOR_URL names no page\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);

  /* Website data on disk, as the shell keeps it. */
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), "ipc-floor", NULL);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), "ipc-floor", NULL);
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, NULL);
  g_free(data_dir);
  g_free(cache_dir);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, FLOOR_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, FLOOR_SCHEME);
  webkit_web_context_register_uri_scheme(context, FLOOR_SCHEME, handle_request, NULL, NULL);

  GtkWidget* web_view = webkit_web_view_new_with_context(context);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "ipc-floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), web_view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web_view), url);
  gtk_window_maximize(GTK_WINDOW(window));
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(context);
  return 0;
}
