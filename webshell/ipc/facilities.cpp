// The shell's own operations that pages may call by name, "<facility>.<op>".
// Which of them a page may call is decided by the access list beforehand.

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "webshell/app_core.h"
#include "webshell/core/version.h"
#include "webshell/ipc/payload_channel.h"

// The script's bytes come with a separate length, so reading them does not depend on a terminating
// zero.
extern const unsigned char webshell_script_api_js[];
extern const std::size_t webshell_script_api_js_size;

namespace webshell::detail {

namespace {

using nlohmann::json;

// Holds references only, so it must not outlive the run_facility call that builds it. The
// operations below finish their work before they return and keep no copy.
struct FacilityContext {
  CommandCall& call;
  AppCore& core;
  WindowRecord& window;
};

// Window titles and labels may hold bytes that are not UTF-8. The replace handler turns those into
// U+FFFD, where the default handler would throw out of the operation.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A string member of the call's JSON object payload.
std::optional<std::string> string_member(const CommandCall& call, const char* key) {
  // A bytes payload has no JSON members to look up, so it counts as a missing member.
  if (call.payload().is_bytes()) return std::nullopt;
  std::string_view value;
  // A member of another type fails like an absent one: for {"event": 5} the caller sees no event
  // name.
  if (call.payload().json()[key].get(value) != simdjson::SUCCESS) return std::nullopt;
  // Copied because the view points into the parsed document's storage.
  return std::string(value);
}

// The JSON text of a member, "null" when absent.
std::string json_member(const CommandCall& call, const char* key) {
  // The result is spliced in as JSON text, so absence must still give a valid value. A page
  // therefore cannot tell an omitted member from an explicit null.
  if (call.payload().is_bytes()) return "null";
  simdjson::dom::element value;
  if (call.payload().json()[key].get(value) != simdjson::SUCCESS) return "null";
  return simdjson::minify(value);
}

// A window that is not realized has no GdkWindow yet. Zero means no state flag is set, so the
// queries built on this answer false.
GdkWindowState window_state(const WindowRecord& window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.window));
  return gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

json size_json(int width, int height) {
  // nlohmann reads a list of pairs that each start with a string as an object, giving
  // {"height":600,"width":800} for 800 by 600.
  return {{"width", width}, {"height", height}};
}
json position_json(int x, int y) {
  return {{"x", x}, {"y", y}};
}

using Operation = void (*)(FacilityContext&);

// Settles the call with success. Operations without a result pass nullptr, which the page receives
// as null.
void answer(FacilityContext& context, const json& value) {
  context.call.resolve(dump(value));
}

// Built on the first call and shared afterwards. The lambdas capture nothing, which lets them
// convert to plain function pointers; what an operation needs must come through its context.
const std::map<std::string, Operation, std::less<>>& operations() {
  static const std::map<std::string, Operation, std::less<>> table = {
      {"app.name", [](FacilityContext& c) { answer(c, c.core.config().app.product_name); }},
      {"app.version",
       [](FacilityContext& c) { answer(c, c.core.config().app.version.to_string()); }},
      {"app.identifier", [](FacilityContext& c) { answer(c, c.core.config().app.identifier); }},
      {"app.packagingType",
       [](FacilityContext& c) {
         const auto& type = c.core.config().packaging_type;
         // Both branches are wrapped in json because the conditional operator needs a common type.
         // An unset packaging type reaches the page as null.
         answer(c, type ? json(std::string(packaging_type_name(*type))) : json(nullptr));
       }},
      {"app.shellVersion", [](FacilityContext& c) { answer(c, kShellVersion); }},
      {"app.supportsMultipleWindows", [](FacilityContext& c) { answer(c, true); }},
      {"event.listen",
       [](FacilityContext& c) {
         auto event = string_member(c.call, "event");
         // reject returns void, so returning its result both settles the call and leaves the
         // operation before the core is touched.
         if (!event || event->empty()) return c.call.reject("event.listen needs an event name");
         c.core.listen(c.window.web_view, *event);
         answer(c, nullptr);
       }},
      {"event.unlisten",
       [](FacilityContext& c) {
         auto event = string_member(c.call, "event");
         if (!event) return c.call.reject("event.unlisten needs an event name");
         c.core.unlisten(c.window.web_view, *event);
         answer(c, nullptr);
       }},
      {"event.emit",
       [](FacilityContext& c) {
         auto event = string_member(c.call, "event");
         if (!event || event->empty()) return c.call.reject("event.emit needs an event name");
         // The null last argument names no particular window, in contrast to event.emitTo, which
         // passes the one it found.
         c.core.emit(*event, json_member(c.call, "payload"), nullptr);
         answer(c, nullptr);
       }},
      {"event.emitTo",
       [](FacilityContext& c) {
         auto event = string_member(c.call, "event");
         auto target = string_member(c.call, "target");
         if (!event || event->empty() || !target)
           return c.call.reject("event.emitTo needs a target and an event name");
         // An unknown label is no error: nothing is emitted and the page still gets null, so the
         // answer does not prove delivery.
         if (WindowRecord* window = c.core.find_window(*target))
           c.core.emit(*event, json_member(c.call, "payload"), window);
         answer(c, nullptr);
       }},
      {"window.getAllWindows",
       [](FacilityContext& c) {
         json labels = json::array();
         for (const auto& window : c.core.windows()) labels.push_back(window->label);
         answer(c, labels);
       }},
      {"window.title",
       [](FacilityContext& c) {
         const char* title = gtk_window_get_title(c.window.window);
         // GTK returns null for a window whose title was never set, and the page gets an empty
         // string instead.
         answer(c, title ? title : "");
       }},
      {"window.scaleFactor",
       [](FacilityContext& c) {
         answer(c, gtk_widget_get_scale_factor(GTK_WIDGET(c.window.window)));
       }},
      {"window.innerSize",
       [](FacilityContext& c) {
         int width = 0, height = 0;
         // GTK counts in logical pixels. At a scale factor of 2, a window 1600 device pixels wide
         // reports 800, and a page multiplies by window.scaleFactor to get device pixels.
         gtk_window_get_size(c.window.window, &width, &height);
         answer(c, size_json(width, height));
       }},
      {"window.outerSize",
       [](FacilityContext& c) {
         // Starts zeroed, so a window that is not realized reports 0 by 0. The frame extents
         // include the window manager's decorations, which the inner size leaves out.
         GdkRectangle frame{};
         if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(c.window.window)))
           gdk_window_get_frame_extents(gdk, &frame);
         answer(c, size_json(frame.width, frame.height));
       }},
      {"window.innerPosition",
       [](FacilityContext& c) {
         int x = 0, y = 0;
         if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(c.window.window)))
           gdk_window_get_origin(gdk, &x, &y);
         answer(c, position_json(x, y));
       }},
      {"window.outerPosition",
       [](FacilityContext& c) {
         GdkRectangle frame{};
         if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(c.window.window)))
           gdk_window_get_frame_extents(gdk, &frame);
         answer(c, position_json(frame.x, frame.y));
       }},
      {"window.isMaximized",
       [](FacilityContext& c) { answer(c, gtk_window_is_maximized(c.window.window) != FALSE); }},
      {"window.isMinimized",
       [](FacilityContext& c) {
         // The comparison makes a bool, so the page receives true or false. The raw flag value, or
         // GTK's gboolean, which is an int, would arrive as a number. The other yes-or-no queries
         // compare for the same reason.
         answer(c, (window_state(c.window) & GDK_WINDOW_STATE_ICONIFIED) != 0);
       }},
      {"window.isFullscreen",
       [](FacilityContext& c) {
         answer(c, (window_state(c.window) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
       }},
      {"window.isFocused",
       [](FacilityContext& c) { answer(c, gtk_window_is_active(c.window.window) != FALSE); }},
      {"window.isDecorated",
       [](FacilityContext& c) { answer(c, gtk_window_get_decorated(c.window.window) != FALSE); }},
      {"window.isResizable",
       [](FacilityContext& c) { answer(c, gtk_window_get_resizable(c.window.window) != FALSE); }},
      {"window.isClosable",
       [](FacilityContext& c) { answer(c, gtk_window_get_deletable(c.window.window) != FALSE); }},
      {"window.isVisible",
       [](FacilityContext& c) {
         answer(c, gtk_widget_get_visible(GTK_WIDGET(c.window.window)) != FALSE);
       }},
      {"window.isEnabled",
       [](FacilityContext& c) {
         answer(c, gtk_widget_get_sensitive(GTK_WIDGET(c.window.window)) != FALSE);
       }},
      {"window.isAlwaysOnTop",
       [](FacilityContext& c) {
         answer(c, (window_state(c.window) & GDK_WINDOW_STATE_ABOVE) != 0);
       }},
      {"window.toggleMaximize",
       [](FacilityContext& c) {
         // GTK only passes a request to the window manager, which may act later or not at all. The
         // answer means the request was made, so a page that needs the result must ask
         // window.isMaximized afterwards.
         if (gtk_window_is_maximized(c.window.window))
           gtk_window_unmaximize(c.window.window);
         else
           gtk_window_maximize(c.window.window);
         answer(c, nullptr);
       }},
      // Outside the default set: a page reaches these only through an explicit grant.
      {"window.setTitle",
       [](FacilityContext& c) {
         auto title = string_member(c.call, "title");
         if (!title) return c.call.reject("window.setTitle needs a title");
         gtk_window_set_title(c.window.window, title->c_str());
         answer(c, nullptr);
       }},
      {"window.close",
       [](FacilityContext& c) {
         // The answer goes out first, while the window and the web view that made the call still
         // exist; closing can lead to their destruction.
         answer(c, nullptr);
         gtk_window_close(c.window.window);
       }},
      {"webview.getAllWebviews",
       [](FacilityContext& c) {
         json list = json::array();
         // Each window record has a single web view, which shares the window's label, so both
         // members carry the same value.
         for (const auto& window : c.core.windows())
           list.push_back({{"label", window->label}, {"windowLabel", window->label}});
         answer(c, list);
       }},
      {"webview.size",
       [](FacilityContext& c) {
         GtkAllocation allocation{};
         gtk_widget_get_allocation(GTK_WIDGET(c.window.web_view), &allocation);
         answer(c, size_json(allocation.width, allocation.height));
       }},
      {"webview.position",
       [](FacilityContext& c) {
         GtkAllocation allocation{};
         // The position lies within the window's own layout, not on the screen as with
         // window.innerPosition.
         gtk_widget_get_allocation(GTK_WIDGET(c.window.web_view), &allocation);
         answer(c, position_json(allocation.x, allocation.y));
       }},
  };
  return table;
}

}  // namespace

// Returning false leaves the call unanswered, so the caller must still settle it. After true it
// has been answered or rejected, since each operation does one or the other before returning. A
// new operation must keep to that, or the call's destructor rejects it.
bool run_facility(CommandCall& call, AppCore& core, WindowRecord& window) {
  auto it = operations().find(call.name());
  if (it == operations().end()) return false;
  FacilityContext context{call, core, window};
  it->second(context);
  return true;
}

// Turns the embedded script into one call expression by appending an argument list, so the
// script's text must end in something callable. The arguments are positional: API name, endpoint,
// payload types, payload function and inline limit. Changing their order here means changing the
// script too.
std::string script_api_source(const AppCore& core) {
  const Config& config = core.config();
  std::string source(reinterpret_cast<const char*>(webshell_script_api_js),
                     webshell_script_api_js_size);
  std::string endpoint = std::string(kIpcScheme) + "://localhost/";
  json types = {{"json", kJsonPayloadType}, {"bytes", kBytesPayloadType}};
  // Appended piece by piece: a chain of `"(" + ...` makes GCC 12 at -O3 warn of an overlapping
  // copy inside std::string that cannot happen (a false -Wrestrict).
  source += '(';
  // Dumping through json adds the quotes and escapes, so a quote or backslash in the value cannot
  // end the script's string early.
  source += json(config.global_api_name).dump();
  source += ", ";
  source += json(endpoint).dump();
  source += ", ";
  source += types.dump();
  source += ", ";
  source += json(core.payload_function()).dump();
  source += ", ";
  source += std::to_string(kInlinePayloadLimit);
  source += ");\n";
  return source;
}

}  // namespace webshell::detail

namespace webshell {

// The switch has no default, so compilers can warn when a new enumerator lacks a name. The final
// return covers values outside the enumeration. The views refer to string literals and stay valid
// for the whole run.
std::string_view packaging_type_name(PackagingType type) {
  switch (type) {
    case PackagingType::Deb:
      return "deb";
    case PackagingType::Rpm:
      return "rpm";
    case PackagingType::AppImage:
      return "appimage";
    case PackagingType::Msi:
      return "msi";
    case PackagingType::Nsis:
      return "nsis";
  }
  return "";
}

}  // namespace webshell
