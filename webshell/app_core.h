#pragma once

// The shell's private state behind App and AppHandle. Not part of the public
// headers that applications include.

#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "webshell/config.h"
#include "webshell/core/app_handle.h"
#include "webshell/core/state.h"
#include "webshell/ipc/access.h"
#include "webshell/ipc/command.h"

namespace webshell {

class App;

namespace detail {

inline constexpr const char* kAssetScheme = "shell";
inline constexpr const char* kIpcScheme = "shell-ipc";
// The body types of the script API's calls, one per payload kind. Both are
// CORS-safelisted, so a call needs no preflight.
inline constexpr const char* kJsonPayloadType = "text/plain;charset=UTF-8;shell-payload=json";
inline constexpr const char* kBytesPayloadType = "text/plain;shell-payload=bytes";

struct WindowRecord {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* web_view = nullptr;
  std::string title;
  // Where the shell's own bars go, above and below the page (find, downloads, questions).
  GtkBox* bars_above = nullptr;
  GtkBox* bars_below = nullptr;
  // Events that the current document of the web view listens for.
  std::set<std::string> listened_events;
};

class AppCore : public HandleTarget, public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(Config config, CommandHandler handler, AccessList access);
  ~AppCore();

  const Config& config() const { return m_config; }
  StateRegistry& state() { return m_state; }
  const AccessList& access() const { return m_access; }
  const CommandHandler& handler() const { return m_handler; }
  WebKitWebContext* web_context() const { return m_web_context; }
  void set_web_context(WebKitWebContext* context) { m_web_context = context; }
  // The name under which the web process extension gives each main frame its
  // payload function for this run; empty without the extension.
  const std::string& payload_function() const { return m_payload_function; }
  void set_payload_function(std::string name) { m_payload_function = std::move(name); }

  // Windows, by label.
  WindowRecord* add_window(std::string label);
  WindowRecord* find_window(std::string_view label);
  WindowRecord* find_window(WebKitWebView* web_view);
  void remove_window(GtkWindow* window);
  const std::vector<std::unique_ptr<WindowRecord>>& windows() const { return m_windows; }

  // Events.
  void listen(WebKitWebView* web_view, std::string event);
  void unlisten(WebKitWebView* web_view, const std::string& event);
  void forget_listeners(WebKitWebView* web_view);
  bool emit(std::string_view event, const std::string& json_payload, const WindowRecord* only);
  bool emit_to_pages(std::string_view event, const std::string& json_payload) override {
    return emit(event, json_payload, nullptr);
  }

  // The page zoom of every window in percent, once read from the storage directory.
  std::optional<int>& page_zoom() { return m_page_zoom; }

  // The one instance on the session bus. Registers the application under its identifier; when
  // another process holds it, hands this start over to that one (it presents its window) and
  // ends this process with status 0. `start_toolkit` runs only in the process that goes on,
  // before anything else of the toolkit. Without a session bus each start runs on its own.
  void start_instance(const std::function<void()>& start_toolkit);
  // Waits until no other process of the application has the website data open: one that gave
  // up the instance ends within moments. Before the storage is used.
  void wait_for_storage(const std::string& directory);
  // A later start presents the window: the start-up notification id (X11) or activation token
  // (Wayland) of that start, as the application's activation carried it.
  void present(const std::string& startup_id);
  void note_activation_id(std::string id) { m_activation_id = std::move(id); }
  // What the desktop gave this start, to pass on when it hands over.
  const std::string& own_startup_id() const { return m_own_startup_id; }
  const std::string& own_activation_token() const { return m_own_activation_token; }
  void run_toolkit_start() {
    if (m_start_toolkit) m_start_toolkit();
  }

  // The event loop.
  int run(App& app, const std::function<Result<void>(App&)>& setup);
  bool request_exit(int code) override;
  bool give_up_instance() override;
  bool reclaim_instance() override;
  bool show_message(std::string_view window_label, const std::string& text) override;

 private:
  Config m_config;
  CommandHandler m_handler;
  AccessList m_access;
  StateRegistry m_state;
  WebKitWebContext* m_web_context = nullptr;
  std::string m_payload_function;
  std::vector<std::unique_ptr<WindowRecord>> m_windows;
  std::optional<int> m_page_zoom;

  GtkApplication* m_application = nullptr;
  std::function<void()> m_start_toolkit;
  std::string m_activation_id;
  std::string m_own_startup_id;
  std::string m_own_activation_token;
  bool m_set_up = false;
  const std::function<Result<void>(App&)>* m_setup = nullptr;
  App* m_app = nullptr;
  // The one instance waits for the website data to be free, and then holds this lock on it
  // until the process ends.
  bool m_waits_for_storage = false;
  int m_storage_lock = -1;

  // Guards the loop's lifetime for exit requests from other threads.
  std::mutex m_loop_mutex;
  bool m_running = false;
  int m_exit_code = 0;
};

// Handles a request of the internal asset scheme.
void serve_asset(WebKitURISchemeRequest* request, const Config& config);
// Handles a command call arriving on the IPC scheme.
void handle_ipc_request(WebKitURISchemeRequest* request, AppCore& core);
// The script-side API, ready to inject.
std::string script_api_source(const AppCore& core);
// Runs one of the shell's own operations ("app.name", "event.listen", ...).
// False when the name is none of them.
bool run_facility(CommandCall& call, AppCore& core, WindowRecord& window);
// The shell's default permission sets, with the operations they allow.
const std::vector<Permission>& shell_permissions();
const std::vector<PermissionSet>& shell_permission_sets();

}  // namespace detail
}  // namespace webshell
