#include "webshell/application.h"

#include <fcntl.h>
#include <gdk/gdkwayland.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "webshell/app_core.h"
#include "webshell/core/fatal_dialog.h"
#include "webshell/core/session_end.h"
#include "webshell/host/sandbox.h"
#include "webshell/ipc/web_extension.h"
#include "webshell/window/message_bar.h"
#include "webshell/window/permission_requests.h"
#include "webshell/window/rendering_choice.h"

namespace webshell {

namespace detail {

AppCore::AppCore(Config config, CommandHandler handler, AccessList access)
    : m_config(std::move(config)), m_handler(std::move(handler)), m_access(std::move(access)) {}

AppCore::~AppCore() {
  if (m_web_context) g_object_unref(m_web_context);
  if (m_application) {
    g_object_set_data(G_OBJECT(m_application), "webshell-core", nullptr);
    g_object_unref(m_application);
  }
  if (m_storage_lock >= 0) ::close(m_storage_lock);
}

WindowRecord* AppCore::add_window(std::string label) {
  auto record = std::make_unique<WindowRecord>();
  record->label = std::move(label);
  m_windows.push_back(std::move(record));
  return m_windows.back().get();
}

WindowRecord* AppCore::find_window(std::string_view label) {
  for (auto& record : m_windows)
    if (record->label == label) return record.get();
  return nullptr;
}

WindowRecord* AppCore::find_window(WebKitWebView* web_view) {
  for (auto& record : m_windows)
    if (record->web_view == web_view) return record.get();
  return nullptr;
}

void AppCore::remove_window(GtkWindow* window) {
  std::erase_if(m_windows, [window](const auto& record) { return record->window == window; });
  // The application lives as long as its last window.
  if (m_windows.empty()) request_exit(0);
}

void AppCore::listen(WebKitWebView* web_view, std::string event) {
  if (auto* record = find_window(web_view)) record->listened_events.insert(std::move(event));
}

void AppCore::unlisten(WebKitWebView* web_view, const std::string& event) {
  if (auto* record = find_window(web_view)) record->listened_events.erase(event);
}

void AppCore::forget_listeners(WebKitWebView* web_view) {
  if (auto* record = find_window(web_view)) record->listened_events.clear();
}

bool AppCore::emit(std::string_view event, const std::string& json_payload,
                   const WindowRecord* only) {
  // The page-side API parses the payload itself, so the script stays data
  // whatever the payload holds.
  std::string script;
  bool delivered = false;
  for (auto& record : m_windows) {
    if (only && record.get() != only) continue;
    if (!record->listened_events.contains(std::string(event))) continue;
    if (script.empty()) {
      nlohmann::json name = std::string(event);
      nlohmann::json payload = json_payload;
      script = "(function(api){if(api&&api.__deliver)api.__deliver(" +
               name.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "," +
               payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
               ");})(window[" + nlohmann::json(m_config.global_api_name).dump() + "]);";
    }
    webkit_web_view_evaluate_javascript(record->web_view, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    delivered = true;
  }
  (void)delivered;
  return true;
}

namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
// RequestName: no waiting in the bus's queue, as the application itself asks.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

AppCore* core_of(gpointer application) {
  return static_cast<AppCore*>(g_object_get_data(G_OBJECT(application), "webshell-core"));
}

GApplicationClass* g_parent_class = nullptr;

// The toolkit starts in the process that goes on only: a start that hands over opens no display.
void shell_startup(GApplication* application) {
  if (AppCore* core = core_of(application)) core->run_toolkit_start();
  g_parent_class->startup(application);
}

// What a later start passes on, so that the window it presents gets the focus the desktop gave
// that start. Written here, not by the toolkit, which opens no display in a start that hands over.
void shell_add_platform_data(GApplication* application, GVariantBuilder* builder) {
  G_APPLICATION_CLASS(g_type_class_peek(G_TYPE_APPLICATION))
      ->add_platform_data(application, builder);
  AppCore* core = core_of(application);
  if (!core) return;
  for (auto [key, value] : {std::pair{"desktop-startup-id", &core->own_startup_id()},
                            std::pair{"activation-token", &core->own_activation_token()}})
    if (!value->empty() && g_utf8_validate(value->c_str(), -1, nullptr))
      g_variant_builder_add(builder, "{sv}", key, g_variant_new_string(value->c_str()));
}

void shell_before_emit(GApplication* application, GVariant* platform_data) {
  g_parent_class->before_emit(application, platform_data);
  AppCore* core = core_of(application);
  if (!core) return;
  const char* id = nullptr;
  // Wayland takes the activation token as the start-up id, X11 the start-up notification id.
  if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default()))
    g_variant_lookup(platform_data, "activation-token", "&s", &id);
  if (!id) g_variant_lookup(platform_data, "desktop-startup-id", "&s", &id);
  core->note_activation_id(id ? id : "");
}

GType shell_application_type() {
  static const GType type = g_type_register_static_simple(
      GTK_TYPE_APPLICATION, "WebshellApplication", sizeof(GtkApplicationClass),
      [](gpointer klass, gpointer) {
        g_parent_class = G_APPLICATION_CLASS(g_type_class_peek_parent(klass));
        auto* application_class = G_APPLICATION_CLASS(klass);
        application_class->startup = shell_startup;
        application_class->add_platform_data = shell_add_platform_data;
        application_class->before_emit = shell_before_emit;
      },
      sizeof(GtkApplication), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

GtkApplication* new_application(const std::string& id, GApplicationFlags flags, AppCore* core) {
  const char* valid_id = g_application_id_is_valid(id.c_str()) ? id.c_str() : nullptr;
  auto* application = GTK_APPLICATION(
      g_object_new(shell_application_type(), "application-id", valid_id, "flags", flags, nullptr));
  g_object_set_data(G_OBJECT(application), "webshell-core", core);
  return application;
}

// The time of the user's action that a start-up notification id ends with, if it says one.
guint32 startup_time(const std::string& id) {
  auto at = id.rfind("_TIME");
  if (at == std::string::npos) return GDK_CURRENT_TIME;
  guint64 time = 0;
  if (!g_ascii_string_to_unsigned(id.c_str() + at + 5, 10, 0, G_MAXUINT32, &time, nullptr))
    return GDK_CURRENT_TIME;
  return static_cast<guint32>(time);
}

// Calls one of the bus's own methods about our well-known name; the reply code, or nothing.
std::optional<guint32> call_bus(GDBusConnection* bus, const char* method, GVariant* arguments) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kBusName, kBusPath, kBusName, method,
                                                arguments, G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) {
    g_log("webshell", G_LOG_LEVEL_DEBUG, "%s: %s", method, error->message);
    g_error_free(error);
    return std::nullopt;
  }
  guint32 code = 0;
  g_variant_get(reply, "(u)", &code);
  g_variant_unref(reply);
  return code;
}

}  // namespace

void AppCore::start_instance(const std::function<void()>& start_toolkit) {
  m_start_toolkit = start_toolkit;
  const std::string& id = m_config.app.identifier;
  GApplicationFlags flags = G_APPLICATION_NON_UNIQUE;
  // Asked first, so that the line below can say why; held until the application has registered,
  // which so uses the same connection.
  GDBusConnection* bus = nullptr;
  if (m_config.toolkit_application_id && g_application_id_is_valid(id.c_str())) {
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus) {
      flags = G_APPLICATION_DEFAULT_FLAGS;
    } else {
      std::fprintf(stderr, "this start runs as an instance of its own: no session bus (%s)\n",
                   error->message);
      g_error_free(error);
    }
  }
  // Read before the toolkit's application exists: it takes the variables out of the environment.
  for (auto [variable, value] : {std::pair{"DESKTOP_STARTUP_ID", &m_own_startup_id},
                                 std::pair{"XDG_ACTIVATION_TOKEN", &m_own_activation_token}})
    if (const char* text = g_getenv(variable)) *value = text;
  m_application = new_application(id, flags, this);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(m_application), nullptr, &error)) {
    std::fprintf(stderr, "this start runs as an instance of its own: %s\n", error->message);
    g_clear_error(&error);
    g_object_unref(m_application);
    m_application = new_application(id, G_APPLICATION_NON_UNIQUE, this);
    if (!g_application_register(G_APPLICATION(m_application), nullptr, &error)) {
      std::fprintf(stderr, "cannot start the application: %s\n", error->message);
      std::abort();
    }
  }
  if (bus) g_object_unref(bus);
  if (g_application_get_is_remote(G_APPLICATION(m_application))) {
    // The running process presents its window; this one has nothing left to do, and opened
    // neither a display nor the website data. What it started on its way (probes of the
    // system) is not waited for.
    g_application_activate(G_APPLICATION(m_application));
    if (GDBusConnection* connection =
            g_application_get_dbus_connection(G_APPLICATION(m_application)))
      g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    std::fflush(nullptr);
    std::_Exit(0);
  }
  m_start_toolkit = nullptr;
  // Only the one instance waits for the website data: starts without a bus never did, and one
  // that waited for such a start would wait in vain.
  m_waits_for_storage =
      !(g_application_get_flags(G_APPLICATION(m_application)) & G_APPLICATION_NON_UNIQUE);
}

void AppCore::wait_for_storage(const std::string& directory) {
  if (!m_waits_for_storage) return;
  std::string path = directory + "/instance.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // The process that gave up the instance ends a moment after its successor started; one that
  // hangs is not waited for without end.
  constexpr int kTries = 10 * 50;
  for (int attempt = 0; ::flock(fd, LOCK_EX | LOCK_NB) != 0; ++attempt) {
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (attempt == kTries) {
      std::fprintf(stderr, "another process still has the website data open; going on\n");
      break;
    }
    g_usleep(20 * 1000);
  }
  m_storage_lock = fd;
}

void AppCore::present(const std::string& startup_id) {
  if (m_windows.empty() || !m_windows.front()->window) return;
  GtkWindow* window = m_windows.front()->window;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    // The compositor moves the focus for the token the next focus request names.
    if (!startup_id.empty())
      gdk_wayland_display_set_startup_notification_id(display, startup_id.c_str());
    gtk_window_present_with_time(window, GDK_CURRENT_TIME);
    return;
  }
  if (!startup_id.empty()) gtk_window_set_startup_id(window, startup_id.c_str());
  gtk_window_present_with_time(window, startup_time(startup_id));
}

bool AppCore::give_up_instance() {
  // A successor that starts while this process still runs must not hand over to it and end:
  // this process ends a moment later, and nothing would run. Giving up the name here lets the
  // successor become the instance at once; it waits for this process to end before it opens
  // the website data (wait_for_storage), so the two never have it open together. Replacing
  // (G_APPLICATION_REPLACE) would need the successor to know it is one, and a successor that
  // waits and retries would need the same; the name is ours to give up.
  GDBusConnection* bus =
      m_application ? g_application_get_dbus_connection(G_APPLICATION(m_application)) : nullptr;
  if (!bus || g_application_get_flags(G_APPLICATION(m_application)) & G_APPLICATION_NON_UNIQUE)
    return true;
  return call_bus(bus, "ReleaseName", g_variant_new("(s)", m_config.app.identifier.c_str()))
      .has_value();
}

bool AppCore::reclaim_instance() {
  GDBusConnection* bus =
      m_application ? g_application_get_dbus_connection(G_APPLICATION(m_application)) : nullptr;
  if (!bus || g_application_get_flags(G_APPLICATION(m_application)) & G_APPLICATION_NON_UNIQUE)
    return true;
  auto code = call_bus(bus, "RequestName",
                       g_variant_new("(su)", m_config.app.identifier.c_str(), kDoNotQueue));
  return code == kPrimaryOwner || code == kAlreadyOwner;
}

bool AppCore::show_message(std::string_view window_label, const std::string& text) {
  WindowRecord* record = find_window(window_label);
  if (record == nullptr || record->bars_above == nullptr) return false;
  add_message_bar(record->bars_above, text);
  return true;
}

bool AppCore::request_exit(int code) {
  std::lock_guard lock(m_loop_mutex);
  if (!m_running) return false;
  m_exit_code = code;
  // The application is ended on the main context: the call is queued there, which wakes the
  // context from any thread.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer application) -> gboolean {
        g_application_quit(G_APPLICATION(application));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(m_application), g_object_unref);
  return true;
}

int AppCore::run(App& app, const std::function<Result<void>(App&)>& setup) {
  m_app = &app;
  m_setup = &setup;
  // The first activation is this start's own: the set-up step runs, once, as soon as the loop
  // is ready. Every later one is a later start that handed over: the window comes to the front.
  gulong activated = g_signal_connect(
      m_application, "activate", G_CALLBACK(+[](GApplication* application, gpointer) {
        AppCore* core = core_of(application);
        if (core->m_set_up) {
          core->present(core->m_activation_id);
          return;
        }
        core->m_set_up = true;
        if (*core->m_setup) {
          auto result = (*core->m_setup)(*core->m_app);
          if (!result.ok())
            end_after_start_failure("error while running the set-up step: " + result.error());
        }
      }),
      nullptr);
  {
    std::lock_guard lock(m_loop_mutex);
    m_running = true;
  }
  {
    detail::SessionEndSignals session_end([this] { request_exit(0); });
    // The application lives until an exit request, with or without windows.
    g_application_hold(G_APPLICATION(m_application));
    g_application_run(G_APPLICATION(m_application), 0, nullptr);
    g_application_release(G_APPLICATION(m_application));
  }
  g_signal_handler_disconnect(m_application, activated);
  int code;
  {
    std::lock_guard lock(m_loop_mutex);
    m_running = false;
    code = m_exit_code;
  }
  // Shut down: close what is still open.
  while (!m_windows.empty()) {
    GtkWindow* window = m_windows.back()->window;
    m_windows.pop_back();
    if (window) gtk_widget_destroy(GTK_WIDGET(window));
  }
  return code;
}

namespace {

std::string storage_directory(const Config& config) {
  gchar* path = g_build_filename(g_get_user_data_dir(), config.app.identifier.c_str(), nullptr);
  std::string result(path);
  g_free(path);
  return result;
}

// Website data holds the panel's logins: the directory is the user's alone,
// and the cookie file is created private before the engine writes to it.
Result<std::string> prepare_storage(const Config& config) {
  std::string directory = storage_directory(config);
  if (g_mkdir_with_parents(directory.c_str(), 0700) != 0) {
    int error = errno;
    return make_error("cannot create the storage directory " + directory + ": " +
                      std::strerror(error));
  }
  std::string cookies = directory + "/cookies";
  int fd = ::open(cookies.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  return cookies;
}

// The engine's HTTP cache, kept across starts. Private like the website data
// (what the panel fetched says what the user did); without it the engine
// still runs, so a failure here is not one of the start.
std::string prepare_cache(const Config& config) {
  gchar* path = g_build_filename(g_get_user_cache_dir(), config.app.identifier.c_str(), nullptr);
  std::string directory(path);
  g_free(path);
  if (g_mkdir_with_parents(directory.c_str(), 0700) != 0)
    g_log("webshell", G_LOG_LEVEL_DEBUG, "cannot create the cache directory %s: %s",
          directory.c_str(), std::strerror(errno));
  return directory;
}

}  // namespace

}  // namespace detail

App::App(std::shared_ptr<detail::AppCore> core) : m_core(std::move(core)) {}
App::~App() = default;

StateRegistry& App::state() {
  return m_core->state();
}
AppHandle App::handle() const {
  return AppHandle(m_core);
}
const Config& App::config() const {
  return m_core->config();
}

int App::run() {
  return m_core->run(*this, m_setup);
}

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  m_handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupStep step) {
  m_setup = std::move(step);
  return *this;
}

Result<std::unique_ptr<App>> AppBuilder::build(Config config) {
  // Before the toolkit starts, which it may ask to set up no GL; where only the
  // EGL device list can tell, that is read while the toolkit starts.
  detail::start_rendering_choice();
  auto access = AccessList::resolve(
      config.capabilities,
      [&] {
        auto permissions = detail::shell_permissions();
        permissions.insert(permissions.end(), config.permissions.begin(), config.permissions.end());
        return permissions;
      }(),
      detail::shell_permission_sets());
  if (!access.ok()) return access.take_error();

  // The toolkit names the Wayland application id and the X11 instance after the program and
  // derives the X11 class from it at its start; both are set before a window exists.
  if (!config.window_class.empty()) g_set_prgname(config.window_class.c_str());
  auto core = std::make_shared<detail::AppCore>(std::move(config), std::move(m_handler),
                                                std::move(access.value()));
  const Config& settings = core->config();

  // A start that hands over to the running instance ends in here, before it opens a display,
  // probes the sandbox or touches the website data.
  std::optional<detail::SandboxProbe> sandbox;
  core->start_instance([&] {
    sandbox.emplace(detail::SandboxProbe::start(settings.security.web_process_sandbox,
                                                settings.security.sandbox_read_only_paths));
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = g_getenv("DISPLAY");
      std::fprintf(stderr, "cannot initialise the windowing toolkit: no display%s%s\n",
                   display ? " at " : " (DISPLAY is not set)", display ? display : "");
      std::abort();
    }
    if (!settings.window_class.empty()) gdk_set_program_class(settings.window_class.c_str());
  });

  auto cookies = detail::prepare_storage(settings);
  if (!cookies.ok()) return cookies.take_error();

  std::string directory = detail::storage_directory(settings);
  core->wait_for_storage(directory);
  std::string cache = detail::prepare_cache(settings);
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", directory.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  webkit_cookie_manager_set_persistent_storage(
      webkit_website_data_manager_get_cookie_manager(data_manager), cookies.value().c_str(),
      WEBKIT_COOKIE_PERSISTENT_STORAGE_TEXT);
  g_object_unref(data_manager);
  core->set_web_context(context);
  sandbox->apply(context);
  if (core->config().global_script_api)
    core->set_payload_function(detail::load_web_extension(context));
  if (core->config().ask_permissions) detail::prepare_permission_requests(*core);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Both schemes are secure contexts, so https pages can reach them without
  // mixed-content blocking; CORS lets the IPC answer name the calling origin.
  for (const char* scheme : {detail::kAssetScheme, detail::kIpcScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(
      context, detail::kAssetScheme,
      [](WebKitURISchemeRequest* request, gpointer data) {
        detail::serve_asset(request, static_cast<detail::AppCore*>(data)->config());
      },
      core.get(), nullptr);
  webkit_web_context_register_uri_scheme(
      context, detail::kIpcScheme,
      [](WebKitURISchemeRequest* request, gpointer data) {
        detail::handle_ipc_request(request, *static_cast<detail::AppCore*>(data));
      },
      core.get(), nullptr);

  auto app = std::unique_ptr<App>(new App(std::move(core)));
  app->m_setup = std::move(m_setup);
  return app;
}

}  // namespace webshell
