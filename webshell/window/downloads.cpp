#include "webshell/window/downloads.h"

#include <libsoup/soup.h>

#include <memory>

#include "webshell/core/ui_text.h"
#include "webshell/window/download_bar.h"
#include "webshell/window/download_files.h"
#include "webshell/window/download_names.h"

namespace webshell::detail {

namespace {

constexpr const char* kContextKey = "webshell-downloads";
// Bars of finished downloads beyond this many give way to new ones, oldest first.
constexpr int kMaxBars = 3;

// One download from its start to its end.
struct Download {
  AppCore* core = nullptr;
  WebKitDownload* download = nullptr;  // a reference of ours
  std::unique_ptr<DownloadFiles> files;
  DownloadBar* bar = nullptr;
  bool bar_shown = false;
  bool failed = false;
  std::string failure;  // what the bar says when it ends without a file
};

WindowRecord* window_of(AppCore& core, WebKitDownload* download) {
  if (WebKitWebView* view = webkit_download_get_web_view(download))
    if (WindowRecord* window = core.find_window(view)) return window;
  // Not started by a page: shown in the first window there is.
  for (const auto& window : core.windows())
    if (window->bars_below) return window.get();
  return nullptr;
}

void make_room(GtkBox* box) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  std::vector<DownloadBar*> bars;
  for (GList* child = children; child; child = child->next)
    if (DownloadBar* bar = DownloadBar::of(GTK_WIDGET(child->data))) bars.push_back(bar);
  g_list_free(children);
  int excess = static_cast<int>(bars.size()) - (kMaxBars - 1);
  for (DownloadBar* bar : bars) {
    if (excess <= 0) break;
    if (bar->running()) continue;
    gtk_widget_destroy(bar->widget());
    --excess;
  }
}

void show_bar(Download& d, const std::string& name) {
  WindowRecord* window = window_of(*d.core, d.download);
  if (!window || !window->bars_below) return;
  make_room(window->bars_below);
  d.bar = DownloadBar::add(window->bars_below, name);
  d.bar_shown = true;
  // The engine may end the download at once; nothing of it is touched after the cancel.
  d.bar->on_cancel([&d] { webkit_download_cancel(d.download); });
  // The window is closing: the download ends with it, and leaves nothing half written.
  d.bar->on_gone([&d] {
    d.bar = nullptr;
    if (d.files) d.files->discard();
    if (!d.failed) {
      d.failed = true;
      webkit_download_cancel(d.download);
    }
  });
}

// The name a download that failed before its response is known by: the last part of its address.
std::string name_from_address(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* address = request ? webkit_uri_request_get_uri(request) : nullptr;
  GUri* uri = address ? g_uri_parse(address, G_URI_FLAGS_NONE, nullptr) : nullptr;
  if (!uri) return clean_download_name("");
  gchar* last = g_path_get_basename(g_uri_get_path(uri));
  gchar* unescaped = g_uri_unescape_string(last, nullptr);
  std::string name = clean_download_name(unescaped ? unescaped : last);
  g_free(unescaped);
  g_free(last);
  g_uri_unref(uri);
  return name;
}

// `started`: the server had answered, and the file was being written.
std::string failure_text(const GError* error, bool started) {
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
    return ui_text({"The download was cancelled.", "بارگیری لغو شد."});
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_DESTINATION))
    return ui_format({"The file could not be written: {}", "نوشتن پرونده ممکن نشد: {}"},
                     {error->message});
  if (!started)
    return ui_text({"The download could not start: the server could not be reached.",
                    "بارگیری شروع نشد: دسترسی به کارساز ممکن نشد."});
  return ui_text({"The download stopped: the connection was lost before the file was complete.",
                  "بارگیری متوقف شد: اتصال پیش از کامل شدن پرونده قطع شد."});
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto& d = *static_cast<Download*>(data);
  const std::string name = clean_download_name(suggested ? suggested : "");
  const std::string directory = download_directory();
  auto made = make_download_directory(directory);
  auto files = made ? DownloadFiles::reserve(directory, name)
                    : Result<std::unique_ptr<DownloadFiles>>(made.take_error());
  if (!files) {
    show_bar(d, name);
    d.failed = true;
    d.failure =
        ui_format({"The file could not be saved in {}: {}", "ذخیرهٔ پرونده در {} ممکن نشد: {}"},
                  {directory, files.error()});
    webkit_download_cancel(download);
    return TRUE;
  }
  d.files = std::move(*files);
  show_bar(d, d.files->name());
  gchar* uri = g_filename_to_uri(d.files->partial_path().c_str(), nullptr, nullptr);
  if (uri) {
    webkit_download_set_destination(download, uri);
    g_free(uri);
  } else {
    d.failed = true;
    d.failure = ui_format(
        {"The file could not be saved in {}: {}", "ذخیرهٔ پرونده در {} ممکن نشد: {}"},
        {directory, ui_text({"the folder's name cannot be used", "نام پوشه قابل استفاده نیست"})});
    webkit_download_cancel(download);
  }
  return TRUE;
}

void on_received_data(WebKitDownload* download, guint64, gpointer data) {
  auto& d = *static_cast<Download*>(data);
  if (!d.bar) return;
  WebKitURIResponse* response = webkit_download_get_response(download);
  d.bar->show_progress(webkit_download_get_received_data_length(download),
                       response ? webkit_uri_response_get_content_length(response) : 0);
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
  auto& d = *static_cast<Download*>(data);
  if (d.failure.empty()) d.failure = failure_text(error, d.files != nullptr);
  d.failed = true;
  if (d.files) d.files->discard();
}

void on_finished(WebKitDownload* download, gpointer data) {
  auto* d = static_cast<Download*>(data);
  if (!d->failed && d->files) {
    auto completed = d->files->complete();
    if (!completed) {
      d->failed = true;
      d->failure =
          ui_format({"The file could not be saved in {}: {}", "ذخیرهٔ پرونده در {} ممکن نشد: {}"},
                    {d->files->directory(), completed.error()});
      d->files->discard();
    }
  }
  // A download that failed before it had a name still says so, unless its window has gone.
  if (d->failed && !d->bar_shown) show_bar(*d, name_from_address(download));
  if (d->bar) {
    if (d->failed)
      d->bar->show_failure(d->failure);
    else if (d->files)
      d->bar->show_saved(d->files->name(), d->files->path(), d->files->directory());
  }
  g_signal_handlers_disconnect_by_data(download, d);
  g_object_unref(d->download);
  delete d;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* d = new Download;
  d->core = static_cast<AppCore*>(data);
  d->download = WEBKIT_DOWNLOAD(g_object_ref(download));
  // The engine would remove a file it failed to replace: the destination is always new.
  webkit_download_set_allow_overwrite(download, FALSE);
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), d);
  g_signal_connect(download, "received-data", G_CALLBACK(on_received_data), d);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), d);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), d);
}

bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  char* disposition = nullptr;
  if (!headers || !soup_message_headers_get_content_disposition(headers, &disposition, nullptr))
    return false;
  const bool attachment = g_ascii_strcasecmp(disposition, "attachment") == 0;
  g_free(disposition);
  return attachment;
}

// An answer with content: a success, or no HTTP at all (data:, blob:). An error status is no
// file to keep, and a failed proxy tunnel arrives as one: the engine's own handling shows the
// problem.
bool has_content(WebKitURIResponse* response) {
  const guint status = webkit_uri_response_get_status_code(response);
  return status == 0 || (status >= 200 && status < 300);
}

// What the window cannot show, or what the server marks to be saved, is saved.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
  if (!has_content(response)) return FALSE;
  if (webkit_response_policy_decision_is_mime_type_supported(response_decision) &&
      !is_attachment(response))
    return FALSE;
  webkit_policy_decision_download(decision);
  return TRUE;
}

}  // namespace

void attach_downloads(AppCore& core, WindowRecord& window) {
  WebKitWebContext* context = webkit_web_view_get_context(window.web_view);
  if (!g_object_get_data(G_OBJECT(context), kContextKey)) {
    g_object_set_data(G_OBJECT(context), kContextKey, &core);
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &core);
  }
  g_signal_connect(window.web_view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

}  // namespace webshell::detail
