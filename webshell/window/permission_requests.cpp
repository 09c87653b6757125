#include "webshell/window/permission_requests.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webshell/core/ui_text.h"
#include "webshell/window/permission_store.h"

// What embedded documents may not ask for (embedded_documents.js).
extern const unsigned char webshell_embedded_documents_js[];

namespace webshell::detail {

namespace {

constexpr const char* kStateKey = "webshell-permission-requests";

// What a request asks for: the names its answer is kept under (camera and microphone are two)
// and the sentence the user reads, with "{}" for the site.
struct Wanted {
  std::vector<std::string> permissions;
  std::string sentence;
};

// The answers of this run, shared by the windows of one web context.
struct Shared {
  AppCore* core = nullptr;
  PermissionStore store;
  // Whether the machine has a location service the engine could ask; read once.
  std::optional<bool> location_service;
};

struct WindowState;

// One bar: the requests of one site for one thing, answered together.
struct Question {
  WindowState* window = nullptr;
  std::string origin;
  std::vector<std::string> permissions;
  std::vector<WebKitPermissionRequest*> requests;  // each holds a reference
  GtkWidget* bar = nullptr;
};

struct WindowState {
  Shared* shared = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  GtkBox* bars = nullptr;
  // The origin of the document the web view shows; while another loads, the view's address is
  // already the next one's.
  std::optional<std::string> shown_origin;
  std::vector<std::unique_ptr<Question>> questions;
};

Shared* shared_state(WebKitWebContext* context) {
  return static_cast<Shared*>(g_object_get_data(G_OBJECT(context), kStateKey));
}

// The origin of a URL as the engine serialises it ("https://host[:port]"); none for an opaque one.
std::optional<std::string> origin_of(const char* uri) {
  if (!uri || !*uri) return std::nullopt;
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
  if (!origin) return std::nullopt;
  std::optional<std::string> text;
  gchar* serialised = webkit_security_origin_to_string(origin);
  if (serialised && *serialised && std::string_view(serialised) != "null") text = serialised;
  g_free(serialised);
  webkit_security_origin_unref(origin);
  return text;
}

std::string local_origin() {
  return std::string(kAssetScheme) + "://localhost";
}

CallerOrigin caller_of(const std::string& origin) {
  if (origin == local_origin()) return {CallerOrigin::Kind::Local, origin};
  // The shell's other pages share the scheme but are none of the application's.
  if (origin.starts_with(std::string(kAssetScheme) + ":")) return {CallerOrigin::Kind::Opaque, {}};
  return {CallerOrigin::Kind::Remote, origin};
}

// The top-level document's origin when the access rule admits it in this window.
std::optional<std::string> admitted_top_origin(const WindowState& state) {
  const auto& origin = state.shown_origin;
  if (!origin) return std::nullopt;
  CallerOrigin caller = caller_of(*origin);
  if (caller.kind == CallerOrigin::Kind::Opaque) return std::nullopt;
  if (!state.shared->core->access().admits(state.label, state.label, caller)) return std::nullopt;
  return origin;
}

// The site as the user knows it: the host (and a port other than the scheme's), or the
// application's name for its built-in page.
std::string site_name(const Shared& shared, const std::string& origin) {
  if (origin == local_origin()) return shared.core->config().app.product_name;
  auto scheme_end = origin.find("://");
  return scheme_end == std::string::npos ? origin : origin.substr(scheme_end + 3);
}

bool bus_has_name(GBusType type, const char* wanted) {
  GDBusConnection* bus = g_bus_get_sync(type, nullptr, nullptr);
  if (!bus) return false;
  bool found = false;
  for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
    bool has_owner = std::string_view(method) == "NameHasOwner";
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        has_owner ? g_variant_new("(s)", wanted) : nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, nullptr);
    if (!reply) continue;
    if (has_owner) {
      gboolean owned = FALSE;
      g_variant_get(reply, "(b)", &owned);
      found = owned;
    } else {
      GVariantIter* names = nullptr;
      const gchar* name = nullptr;
      g_variant_get(reply, "(as)", &names);
      while (g_variant_iter_next(names, "&s", &name))
        if (std::string_view(name) == wanted) found = true;
      g_variant_iter_free(names);
    }
    g_variant_unref(reply);
    if (found) break;
  }
  g_object_unref(bus);
  return found;
}

bool has_location_service(Shared& shared) {
  if (!shared.location_service) {
    // Where the engine would find no location, an allowed request could only fail: the page is
    // told no at once instead of the user being asked for nothing. The engine asks the desktop
    // portal from inside an application sandbox and the system's location service otherwise.
    bool sandboxed = g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS) || g_getenv("SNAP") ||
                     g_strcmp0(g_getenv("GTK_USE_PORTAL"), "1") == 0;
    shared.location_service =
        sandboxed ? bus_has_name(G_BUS_TYPE_SESSION, "org.freedesktop.portal.Desktop")
                  : bus_has_name(G_BUS_TYPE_SYSTEM, "org.freedesktop.GeoClue2");
  }
  return *shared.location_service;
}

// What the user reads; "{}" is the site.
// clang-format off
constexpr UiText kNotifications{"{} wants to show notifications.", "{} می‌خواهد اعلان نشان دهد."};
constexpr UiText kLocation{"{} wants to know your location.", "{} می‌خواهد موقعیت مکانی شما را بداند."};
constexpr UiText kClipboard{"{} wants to read what you copied to the clipboard.", "{} می‌خواهد آنچه را در کلیپ‌بورد کپی کرده‌اید بخواند."};
constexpr UiText kScreen{"{} wants to see what is on your screen.", "{} می‌خواهد صفحهٔ نمایش شما را ببیند."};
constexpr UiText kCameraAndMicrophone{"{} wants to use your camera and microphone.", "{} می‌خواهد از دوربین و میکروفون شما استفاده کند."};
constexpr UiText kCamera{"{} wants to use your camera.", "{} می‌خواهد از دوربین شما استفاده کند."};
constexpr UiText kMicrophone{"{} wants to use your microphone.", "{} می‌خواهد از میکروفون شما استفاده کند."};
constexpr UiText kDevices{"{} wants to know which cameras and microphones you have.", "{} می‌خواهد بداند چه دوربین‌ها و میکروفون‌هایی دارید."};
constexpr UiText kPointer{"{} wants to hide and hold your mouse pointer.", "{} می‌خواهد نشانگر ماوس شما را پنهان و نگه دارد."};
constexpr UiText kProtectedMedia{"{} wants to play protected media ({}).", "{} می‌خواهد رسانهٔ محافظت‌شده پخش کند ({})."};
constexpr UiText kSiteData{"{} wants to use its cookies and site data.", "{} می‌خواهد از کوکی‌ها و داده‌های سایت خود استفاده کند."};
constexpr UiText kAllow{"_Allow", "_اجازه"};
constexpr UiText kBlock{"_Block", "_مسدود کردن"};
// clang-format on

// What `request` asks for; none for what the shell never grants (installing media plugins,
// kinds this code does not know).
std::optional<Wanted> wanted_by(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request))
    return Wanted{{"notifications"}, ui_text(kNotifications)};
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request))
    return Wanted{{"geolocation"}, ui_text(kLocation)};
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request))
    return Wanted{{"clipboard-read"}, ui_text(kClipboard)};
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(media))
      return Wanted{{"display-capture"}, ui_text(kScreen)};
    bool audio = webkit_user_media_permission_is_for_audio_device(media);
    bool video = webkit_user_media_permission_is_for_video_device(media);
    if (audio && video) return Wanted{{"camera", "microphone"}, ui_text(kCameraAndMicrophone)};
    if (video) return Wanted{{"camera"}, ui_text(kCamera)};
    if (audio) return Wanted{{"microphone"}, ui_text(kMicrophone)};
    return std::nullopt;
  }
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request))
    return Wanted{{"device-info"}, ui_text(kDevices)};
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request))
    return Wanted{{"pointer-lock"}, ui_text(kPointer)};
  if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request)) {
    const char* name = webkit_media_key_system_permission_get_name(
        WEBKIT_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request));
    std::string system = name ? name : "";
    // The first "{}" stays: the site goes there as in every sentence.
    return Wanted{{"media-key-system:" + system}, ui_format(kProtectedMedia, {"{}", system})};
  }
  if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request))
    return Wanted{{"website-data"}, ui_text(kSiteData)};
  return std::nullopt;
}

void settle(WebKitPermissionRequest* request, bool allow) {
  if (allow)
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
}

// Ends a question: its requests get `allow`, its bar goes.
void close_question(Question* question, bool allow) {
  WindowState* state = question->window;
  for (WebKitPermissionRequest* request : question->requests) {
    settle(request, allow);
    g_object_unref(request);
  }
  question->requests.clear();
  if (question->bar) gtk_widget_destroy(question->bar);
  std::erase_if(state->questions, [question](const auto& item) { return item.get() == question; });
}

// The page that asked has gone (another document, a reload, a crash, the window closed): what it
// asked is denied unanswered, and nothing is kept.
void drop_questions(WindowState* state) {
  while (!state->questions.empty()) close_question(state->questions.back().get(), false);
}

void on_bar_response(GtkInfoBar*, gint response, gpointer data) {
  auto* question = static_cast<Question*>(data);
  bool allow = response == GTK_RESPONSE_ACCEPT;
  if (response != GTK_RESPONSE_ACCEPT && response != GTK_RESPONSE_REJECT) {
    // Closed some other way: no answer to keep.
    close_question(question, false);
    return;
  }
  Shared* shared = question->window->shared;
  for (const auto& permission : question->permissions) {
    // An answer that cannot be written still holds until the program ends; the user could do
    // nothing about it here.
    (void)shared->store.keep(question->origin, permission,
                             allow ? PermissionAnswer::Allow : PermissionAnswer::Block);
  }
  close_question(question, allow);
}

void ask(WindowState* state, const std::string& origin, Wanted wanted,
         WebKitPermissionRequest* request) {
  g_object_ref(request);
  // The same page asking again while the bar is up waits for the same answer.
  for (const auto& question : state->questions) {
    if (question->origin == origin && question->permissions == wanted.permissions) {
      question->requests.push_back(request);
      return;
    }
  }
  auto question = std::make_unique<Question>();
  question->window = state;
  question->origin = origin;
  question->permissions = std::move(wanted.permissions);
  question->requests.push_back(request);

  GtkWidget* bar = gtk_info_bar_new();
  gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_QUESTION);
  std::string sentence = wanted.sentence;
  // Isolated, so that a Latin host name does not turn a Persian sentence around.
  if (auto at = sentence.find("{}"); at != std::string::npos)
    sentence.replace(at, 2, "\u2068" + site_name(*state->shared, origin) + "\u2069");
  GtkWidget* label = gtk_label_new(sentence.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), label);
  // Mnemonics (Alt+A, Alt+B) answer from the keyboard without taking the focus from the page.
  gtk_info_bar_add_button(GTK_INFO_BAR(bar), ui_text(kAllow), GTK_RESPONSE_ACCEPT);
  gtk_info_bar_add_button(GTK_INFO_BAR(bar), ui_text(kBlock), GTK_RESPONSE_REJECT);
  question->bar = bar;
  Question* raw = question.get();
  g_signal_connect(bar, "response", G_CALLBACK(on_bar_response), raw);
  g_signal_connect(bar, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Question*>(data)->bar = nullptr;
                   }),
                   raw);
  state->questions.push_back(std::move(question));
  gtk_box_pack_start(state->bars, bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  auto wanted = wanted_by(request);
  // The engine names no asking document (the website data request names domains): requests are
  // judged by the top-level document's origin. No embedded document can ask for anything
  // answered here (embedded_documents.js), so that origin is the asker's.
  auto origin = admitted_top_origin(*state);
  if (!wanted || !origin) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request)) {
    // Asked for by an embedded document of another site, by its nature: never the top level.
    auto* access = WEBKIT_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request);
    const char* requesting =
        webkit_website_data_access_permission_request_get_requesting_domain(access);
    const char* current = webkit_website_data_access_permission_request_get_current_domain(access);
    if (!requesting || !current || std::string_view(requesting) != current) {
      webkit_permission_request_deny(request);
      return TRUE;
    }
  }
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request) && !has_location_service(*state->shared)) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  if (auto answer = state->shared->store.find_all(*origin, wanted->permissions)) {
    settle(request, *answer == PermissionAnswer::Allow);
    return TRUE;
  }
  ask(state, *origin, std::move(*wanted), request);
  return TRUE;
}

// navigator.permissions.query(): what a request would meet now. The engine gives the top-level
// document's origin for an embedded document's query too; embedded documents read "denied" from
// their own script (embedded_documents.js).
gboolean on_query_permission_state(WebKitWebView*, WebKitPermissionStateQuery* query,
                                   gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  const char* name = webkit_permission_state_query_get_name(query);
  std::string permission = name ? name : "";
  if (permission != "notifications" && permission != "geolocation" && permission != "camera" &&
      permission != "microphone" && permission != "clipboard-read")
    return FALSE;
  auto top = admitted_top_origin(*state);
  std::optional<std::string> asking;
  if (WebKitSecurityOrigin* origin = webkit_permission_state_query_get_security_origin(query)) {
    gchar* text = webkit_security_origin_to_string(origin);
    if (text) asking = text;
    g_free(text);
  }
  WebKitPermissionState result = WEBKIT_PERMISSION_STATE_DENIED;
  if (top && asking == top &&
      !(permission == "geolocation" && !has_location_service(*state->shared))) {
    auto answer = state->shared->store.find(*top, permission);
    result = !answer                              ? WEBKIT_PERMISSION_STATE_PROMPT
             : *answer == PermissionAnswer::Allow ? WEBKIT_PERMISSION_STATE_GRANTED
                                                  : WEBKIT_PERMISSION_STATE_DENIED;
  }
  webkit_permission_state_query_finish(query, result);
  return TRUE;
}

// The engine shows the notification on the desktop itself; a click on it brings the window up.
gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  g_signal_connect_object(notification, "clicked",
                          G_CALLBACK(+[](WebKitNotification*, gpointer window) {
                            gtk_window_present(GTK_WINDOW(window));
                          }),
                          state->window, static_cast<GConnectFlags>(0));
  return FALSE;
}

GList* origins_answered(const PermissionStore& store, PermissionAnswer wanted) {
  GList* list = nullptr;
  for (const auto& [key, answer] : store.answers()) {
    if (key.second != "notifications" || answer != wanted) continue;
    if (WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(key.first.c_str()))
      list = g_list_prepend(list, origin);
  }
  return list;
}

// Tells a web process about to start which sites may show notifications, so that a page reads
// its kept answer from Notification.permission without asking.
void tell_notification_answers(WebKitWebContext* context, const PermissionStore& store) {
  GList* allowed = origins_answered(store, PermissionAnswer::Allow);
  GList* blocked = origins_answered(store, PermissionAnswer::Block);
  webkit_web_context_initialize_notification_permissions(context, allowed, blocked);
  g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
  g_list_free_full(blocked, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
}

}  // namespace

void prepare_permission_requests(AppCore& core) {
  WebKitWebContext* context = core.web_context();
  const char* directory = webkit_website_data_manager_get_base_data_directory(
      webkit_web_context_get_website_data_manager(context));
  // Without a storage directory the answers last until the program ends.
  auto* shared = new Shared{&core, PermissionStore(directory ? directory : ""), std::nullopt};
  g_object_set_data_full(G_OBJECT(context), kStateKey, shared,
                         [](gpointer data) { delete static_cast<Shared*>(data); });
  tell_notification_answers(context, shared->store);
  g_signal_connect(context, "initialize-notification-permissions",
                   G_CALLBACK(+[](WebKitWebContext* context, gpointer data) {
                     tell_notification_answers(context, static_cast<Shared*>(data)->store);
                   }),
                   shared);
}

void attach_permission_requests(AppCore& core, WindowRecord& window) {
  Shared* shared = shared_state(core.web_context());
  if (!shared) return;
  auto* state =
      new WindowState{shared, window.label, window.window, window.bars_above, std::nullopt, {}};
  WebKitWebView* web_view = window.web_view;
  // The embedded text ends in a NUL.
  WebKitUserScript* guard =
      webkit_user_script_new(reinterpret_cast<const char*>(webshell_embedded_documents_js),
                             WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(web_view), guard);
  webkit_user_script_unref(guard);
  g_object_set_data_full(G_OBJECT(web_view), kStateKey, state, [](gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    drop_questions(state);
    delete state;
  });
  g_signal_connect(web_view, "permission-request", G_CALLBACK(on_permission_request), state);
  g_signal_connect(web_view, "query-permission-state", G_CALLBACK(on_query_permission_state),
                   state);
  g_signal_connect(web_view, "show-notification", G_CALLBACK(on_show_notification), state);
  g_signal_connect(web_view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     auto* state = static_cast<WindowState*>(data);
                     if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED)
                       drop_questions(state);
                     if (event == WEBKIT_LOAD_COMMITTED)
                       state->shown_origin = origin_of(webkit_web_view_get_uri(view));
                   }),
                   state);
  g_signal_connect(
      web_view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        drop_questions(static_cast<WindowState*>(data));
      }),
      state);
  // The bars go with the window before the web view's data does.
  g_signal_connect(web_view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     drop_questions(static_cast<WindowState*>(data));
                   }),
                   state);
}

}  // namespace webshell::detail
