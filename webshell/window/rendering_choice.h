#pragma once

// Which rendering path the web views take on this machine. Where the only GL
// is a software rasterizer, the engine's accelerated compositing emulates a GPU
// on the CPU for every frame: slower to the first paint and heavier than
// painting without it. Where a real GPU is there, the engine keeps its default
// (compositing, WebGL).

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace webshell::detail {

// What the EGL devices of the machine say.
enum class GlDevices {
  Hardware,      // a device that is not a software one and names a render node
  SoftwareOnly,  // devices, all of them software rasterizers
  Unknown,       // no EGL, no device enumeration, or no device at all
};

// Where the facts come from. The system probe reads the real machine; the
// decision only ever sees this, so it can be checked case by case.
struct RenderingProbe {
  // The value of an environment variable, or null when it is not set.
  std::function<const char*(const char*)> getenv;
  // Whether any DRM render node (/dev/dri/renderD*) exists.
  std::function<bool()> has_render_node;
  // Asked only when the cheaper signals decide nothing (a few milliseconds).
  std::function<GlDevices()> gl_devices;
};

enum class RenderingPath {
  EngineDefault,  // leave the engine's hardware acceleration policy alone
  NoCompositing,  // hardware acceleration policy NEVER
};

struct RenderingChoice {
  RenderingPath path;
  std::string reason;
  // Decided because the machine has no DRM render node at all.
  bool no_render_node = false;
};

RenderingChoice choose_rendering(const RenderingProbe& probe);
// The same decision where the cheap signals make it; empty where only the EGL
// device list can tell.
std::optional<RenderingChoice> choose_rendering_early(const RenderingProbe& probe);
RenderingProbe system_rendering_probe();

// Variables to set before the toolkit starts, so that neither the toolkit nor
// the engine's UI side sets up GL that a path without compositing never uses
// (on a software rasterizer that costs a start of its threads and a hundred
// milliseconds or more). Where there is no render node at all, the engine's UI
// side would still set up EGL (load the GL driver and its code generator: some
// 50 ms of the main thread and 12-20 MiB) only to find no node to name to its
// web process; naming one skips that. The name given is the first node's,
// which is not there, so the web process opens no device through it (its own
// GL, WebGL included, runs as before). The user's own values stay.
std::vector<std::pair<std::string, std::string>> toolkit_environment(
    const RenderingChoice& choice, const std::function<const char*(const char*)>& getenv);

// Starts deciding for this process: at once where the cheap signals decide
// (and then sets the toolkit environment), otherwise off the calling thread.
// Call before the toolkit is initialised; only the first call does anything.
void start_rendering_choice();
// Gives the web view's settings the decided path (waiting for the decision if
// it is still being made). The decision is logged once, at debug level.
void apply_rendering_choice(WebKitWebView* web_view);

}  // namespace webshell::detail
