#include "webshell/window/rendering_choice.h"

#include "webshell/host/host_environment.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dirent.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string_view>
#include <vector>

namespace webshell::detail {

namespace {

constexpr const char* kLogDomain = "webshell";
// The name the kernel gives a machine's first render node.
constexpr const char* kAbsentRenderNode = "/dev/dri/renderD128";

bool is_set(const char* value) {
  return value && *value;
}

// Read the way Mesa reads its boolean variables.
bool is_true(const char* value) {
  if (!value) return false;
  std::string_view text = value;
  return text == "1" || text == "true" || text == "y" || text == "yes";
}

bool has_token(const char* list, std::string_view token) {
  if (!list) return false;
  std::string_view rest = list;
  while (!rest.empty()) {
    auto end = rest.find(' ');
    if (rest.substr(0, end) == token) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

bool any_render_node() {
  DIR* dri = ::opendir("/dev/dri");
  if (!dri) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dri)) {
    if (std::strncmp(entry->d_name, "renderD", 7) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(dri);
  return found;
}

// Lists the EGL devices without initialising a display: Mesa's software device
// says so in its extensions, a hardware device names its render node.
GlDevices egl_devices() {
  void* egl = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!egl) return GlDevices::Unknown;
  GlDevices result = GlDevices::Unknown;
  auto get_proc = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(::dlsym(egl, "eglGetProcAddress"));
  auto query_string = reinterpret_cast<PFNEGLQUERYSTRINGPROC>(::dlsym(egl, "eglQueryString"));
  if (get_proc && query_string &&
      has_token(query_string(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_EXT_device_enumeration")) {
    auto query_devices =
        reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(get_proc("eglQueryDevicesEXT"));
    auto device_string =
        reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(get_proc("eglQueryDeviceStringEXT"));
    EGLint count = 0;
    if (query_devices && device_string && query_devices(0, nullptr, &count) && count > 0) {
      std::vector<EGLDeviceEXT> devices(static_cast<size_t>(count));
      if (query_devices(count, devices.data(), &count)) {
        bool software = false;
        for (EGLint i = 0; i < count && result != GlDevices::Hardware; ++i) {
          const char* extensions = device_string(devices[i], EGL_EXTENSIONS);
          if (has_token(extensions, "EGL_MESA_device_software")) {
            software = true;
          } else if (has_token(extensions, "EGL_EXT_device_drm_render_node")) {
            const char* node = device_string(devices[i], EGL_DRM_RENDER_NODE_FILE_EXT);
            if (node && *node) result = GlDevices::Hardware;
          }
        }
        if (result != GlDevices::Hardware && software) result = GlDevices::SoftwareOnly;
      }
    }
  }
  // Drivers often cannot be unloaded; closing only drops our reference.
  ::dlclose(egl);
  return result;
}

const char* path_name(RenderingPath path) {
  return path == RenderingPath::NoCompositing ? "no accelerated compositing"
                                              : "the engine's default";
}

std::once_flag g_started;
std::shared_future<RenderingChoice> g_choice;
std::once_flag g_logged;

}  // namespace

std::optional<RenderingChoice> choose_rendering_early(const RenderingProbe& probe) {
  // The user's own choice is the engine's to read; ours would override it.
  for (const char* name : {"WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_FORCE_COMPOSITING_MODE"})
    if (is_set(probe.getenv(name)))
      return RenderingChoice{RenderingPath::EngineDefault, std::string(name) + " is set"};
  if (is_true(probe.getenv("LIBGL_ALWAYS_SOFTWARE")))
    return RenderingChoice{RenderingPath::NoCompositing,
                           "LIBGL_ALWAYS_SOFTWARE asks for software GL"};
  const char* gallium = probe.getenv("GALLIUM_DRIVER");
  if (gallium &&
      (std::string_view(gallium) == "llvmpipe" || std::string_view(gallium) == "softpipe"))
    return RenderingChoice{RenderingPath::NoCompositing,
                           std::string("GALLIUM_DRIVER asks for the software driver ") + gallium};
  if (!probe.has_render_node())
    return RenderingChoice{RenderingPath::NoCompositing, "no DRM render node", true};
  return std::nullopt;
}

RenderingChoice choose_rendering(const RenderingProbe& probe) {
  if (auto early = choose_rendering_early(probe)) return *early;
  // A render node alone proves nothing: virtual and display-only devices have one.
  switch (probe.gl_devices()) {
    case GlDevices::SoftwareOnly:
      return {RenderingPath::NoCompositing, "the only EGL devices are software rasterizers"};
    case GlDevices::Hardware:
      return {RenderingPath::EngineDefault, "an EGL hardware device"};
    case GlDevices::Unknown:
      break;
  }
  return {RenderingPath::EngineDefault, "a render node, and EGL lists no device type"};
}

std::vector<std::pair<std::string, std::string>> toolkit_environment(
    const RenderingChoice& choice, const std::function<const char*(const char*)>& getenv) {
  std::vector<std::pair<std::string, std::string>> variables;
  if (choice.path != RenderingPath::NoCompositing) return variables;
  // GDK otherwise opens GLX at start-up to pick its visuals; the engine checks
  // its GL buffer transport, which only composited pages use.
  for (auto [name, value] :
       {std::pair{"GDK_GL", "disable"}, std::pair{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}})
    if (!getenv(name)) variables.emplace_back(name, value);
  // The engine takes only a name that is not empty as the answer.
  constexpr const char* kRenderDevice = "WEBKIT_WEB_RENDER_DEVICE_FILE";
  if (choice.no_render_node && !getenv(kRenderDevice))
    variables.emplace_back(kRenderDevice, kAbsentRenderNode);
  return variables;
}

RenderingProbe system_rendering_probe() {
  return {[](const char* name) -> const char* { return std::getenv(name); }, any_render_node,
          egl_devices};
}

void start_rendering_choice() {
  std::call_once(g_started, [] {
    RenderingProbe probe = system_rendering_probe();
    if (auto early = choose_rendering_early(probe)) {
      // Before the toolkit starts and before any thread of ours: the only time
      // the environment can be changed safely.
      for (const auto& [name, value] : toolkit_environment(*early, probe.getenv)) {
        // Host programs that we start are not ours to configure.
        record_own_environment_change(name);
        g_setenv(name.c_str(), value.c_str(), FALSE);
        g_log(kLogDomain, G_LOG_LEVEL_DEBUG, "toolkit environment: %s=%s", name.c_str(),
              value.c_str());
      }
      std::promise<RenderingChoice> decided;
      decided.set_value(std::move(*early));
      g_choice = decided.get_future().share();
      return;
    }
    g_choice = std::async(std::launch::async, [probe] { return choose_rendering(probe); }).share();
  });
}

void apply_rendering_choice(WebKitWebView* web_view) {
  start_rendering_choice();
  const RenderingChoice& choice = g_choice.get();
  std::call_once(g_logged, [&] {
    g_log(kLogDomain, G_LOG_LEVEL_DEBUG, "rendering: %s (%s)", path_name(choice.path),
          choice.reason.c_str());
  });
  if (choice.path == RenderingPath::NoCompositing)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(web_view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace webshell::detail
