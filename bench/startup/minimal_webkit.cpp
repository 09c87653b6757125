// The yardstick of the start-up benchmark: the least a GTK window with one web view needs to show a
// page. Usage: minimal-webkit [--accel=default|on-demand|always|never] [--load-after-map]
// [--sandbox] URL The options let the benchmark find out what moves the first paint and what the
// engine's web process sandbox costs; without them the window is set up the way the panel window is
// (1280 x 800, maximized, load started before the window is mapped), without the sandbox.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

enum class LoadStart { BeforeMap, AfterMap };

struct Options {
  std::optional<WebKitHardwareAccelerationPolicy> accel;
  LoadStart load_start = LoadStart::BeforeMap;
  bool sandbox = false;
  const char* url = nullptr;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--load-after-map") {
      options.load_start = LoadStart::AfterMap;
    } else if (arg == "--sandbox") {
      options.sandbox = true;
    } else if (arg.starts_with("--accel=")) {
      std::string_view policy = arg.substr(std::strlen("--accel="));
      if (policy == "on-demand")
        options.accel = WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
      else if (policy == "always")
        options.accel = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
      else if (policy == "never")
        options.accel = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
      else if (policy != "default")
        return std::nullopt;
    } else if (!arg.starts_with("--") && !options.url) {
      options.url = argv[i];
    } else {
      return std::nullopt;
    }
  }
  if (!options.url) return std::nullopt;
  return options;
}

void load_on_map(GtkWidget*, gpointer data) {
  auto* web_view = WEBKIT_WEB_VIEW(data);
  const char* url = static_cast<const char*>(g_object_get_data(G_OBJECT(web_view), "pending-url"));
  webkit_web_view_load_uri(web_view, url);
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(
        stderr,
        "usage: %s [--accel=default|on-demand|always|never] [--load-after-map] [--sandbox] "
        "URL\n",
        argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  // Only before the first web view: the engine starts no helper process until then.
  if (options->sandbox)
    webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);

  auto* web_view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  if (options->accel)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(web_view),
                                                     *options->accel);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "minimal-webkit");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_window_maximize(GTK_WINDOW(window));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web_view));

  if (options->load_start == LoadStart::BeforeMap) {
    webkit_web_view_load_uri(web_view, options->url);
  } else {
    g_object_set_data(G_OBJECT(web_view), "pending-url", const_cast<char*>(options->url));
    g_signal_connect(window, "map", G_CALLBACK(load_on_map), web_view);
  }
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
