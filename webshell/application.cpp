#include "webshell/application.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "webshell/app_core.h"
#include "webshell/core/fatal_dialog.h"
#include "webshell/core/session_end.h"
#include "webshell/host/sandbox.h"
#include "webshell/ipc/web_extension.h"
#include "webshell/window/permission_requests.h"
#include "webshell/window/rendering_choice.h"

namespace webshell {

namespace detail {

AppCore::AppCore(Config config, CommandHandler handler, AccessList access)
    : m_config(std::move(config)), m_handler(std::move(handler)), m_access(std::move(access)) {}

AppCore::~AppCore() {
  if (m_web_context) g_object_unref(m_web_context);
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

bool AppCore::request_exit(int code) {
  std::lock_guard lock(m_loop_mutex);
  if (!m_loop) return false;
  m_exit_code = code;
  // Quitting a GMainLoop from another thread is allowed and wakes its context.
  g_main_loop_quit(m_loop);
  return true;
}

int AppCore::run(App& app, const std::function<Result<void>(App&)>& setup) {
  {
    std::lock_guard lock(m_loop_mutex);
    m_loop = g_main_loop_new(nullptr, FALSE);
  }
  struct SetupContext {
    App* app;
    const std::function<Result<void>(App&)>* setup;
  } context{&app, &setup};
  // The set-up step runs once, as soon as the loop is ready.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* context = static_cast<SetupContext*>(data);
        if (*context->setup) {
          auto result = (*context->setup)(*context->app);
          if (!result.ok())
            end_after_start_failure("error while running the set-up step: " + result.error());
        }
        return G_SOURCE_REMOVE;
      },
      &context, nullptr);
  {
    detail::SessionEndSignals session_end([this] { request_exit(0); });
    g_main_loop_run(m_loop);
  }
  GMainLoop* loop;
  int code;
  {
    std::lock_guard lock(m_loop_mutex);
    loop = std::exchange(m_loop, nullptr);
    code = m_exit_code;
  }
  // Shut down: close what is still open.
  while (!m_windows.empty()) {
    GtkWindow* window = m_windows.back()->window;
    m_windows.pop_back();
    if (window) gtk_widget_destroy(GTK_WIDGET(window));
  }
  g_main_loop_unref(loop);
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

  auto sandbox = detail::SandboxProbe::start(config.security.web_process_sandbox,
                                             config.security.sandbox_read_only_paths);
  // The toolkit names the Wayland application id and the X11 instance after the program and
  // derives the X11 class from it at its start; both are set before a window exists.
  if (!config.window_class.empty()) g_set_prgname(config.window_class.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    std::fprintf(stderr, "cannot initialise the windowing toolkit: no display%s%s\n",
                 display ? " at " : " (DISPLAY is not set)", display ? display : "");
    std::abort();
  }
  if (!config.window_class.empty()) gdk_set_program_class(config.window_class.c_str());

  auto cookies = detail::prepare_storage(config);
  if (!cookies.ok()) return cookies.take_error();

  auto core = std::make_shared<detail::AppCore>(std::move(config), std::move(m_handler),
                                                std::move(access.value()));
  std::string directory = detail::storage_directory(core->config());
  std::string cache = detail::prepare_cache(core->config());
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", directory.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  webkit_cookie_manager_set_persistent_storage(
      webkit_website_data_manager_get_cookie_manager(data_manager), cookies.value().c_str(),
      WEBKIT_COOKIE_PERSISTENT_STORAGE_TEXT);
  g_object_unref(data_manager);
  core->set_web_context(context);
  sandbox.apply(context);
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
