/*
 * Collects a window's settings through chained setters, then turns them into a GTK window around
 * one WebKit web view. Nothing is created until build() runs; the setters only fill m_settings.
 * build() prepares the user scripts first, since they belong to the content manager the view is
 * constructed with, then registers a record with AppCore and fills it in for the optional features
 * that receive it. Signal handlers keep AppCore in step when the window is destroyed or a new
 * document arrives. Navigation guards are attached before the first load, and showing the window
 * comes last.
 */
#include "webshell/window.h"

#include <cstring>

#include "webshell/app_core.h"
#include "webshell/application.h"
#include "webshell/ipc/payload_channel.h"
#include "webshell/recovery/page_keeper.h"
#include "webshell/window/downloads.h"
#include "webshell/window/find_bar.h"
#include "webshell/window/first_shown.h"
#include "webshell/window/new_window.h"
#include "webshell/window/outside_links.h"
#include "webshell/window/page_keys.h"
#include "webshell/window/permission_requests.h"
#include "webshell/window/rendering_choice.h"
#include "webshell/window/unshown_schemes.h"

namespace webshell {

WindowBuilder::WindowBuilder(App& app, std::string label, WindowContent content) : m_app(app) {
  m_settings.label = std::move(label);
  m_settings.content = std::move(content);
}

WindowBuilder& WindowBuilder::title(std::string title) {
  m_settings.title = std::move(title);
  return *this;
}
WindowBuilder& WindowBuilder::inner_size(double width, double height) {
  m_settings.inner_size = {width, height};
  return *this;
}
WindowBuilder& WindowBuilder::min_inner_size(double width, double height) {
  // Stays unset unless called, and build() then gives GTK no minimum size hint.
  m_settings.min_inner_size = Size{width, height};
  return *this;
}
WindowBuilder& WindowBuilder::maximized(bool on) {
  m_settings.maximized = on;
  return *this;
}
WindowBuilder& WindowBuilder::resizable(bool on) {
  m_settings.resizable = on;
  return *this;
}
WindowBuilder& WindowBuilder::minimizable(bool on) {
  m_settings.minimizable = on;
  return *this;
}
WindowBuilder& WindowBuilder::maximizable(bool on) {
  m_settings.maximizable = on;
  return *this;
}
WindowBuilder& WindowBuilder::closable(bool on) {
  m_settings.closable = on;
  return *this;
}
WindowBuilder& WindowBuilder::decorations(bool on) {
  m_settings.decorations = on;
  return *this;
}
WindowBuilder& WindowBuilder::visible(bool on) {
  m_settings.visible = on;
  return *this;
}
WindowBuilder& WindowBuilder::initialization_script(std::string script) {
  // Appends, so repeated calls add up, and build() adds the scripts in call order; the other
  // setters replace the earlier value.
  m_settings.initialization_scripts.push_back(std::move(script));
  return *this;
}
WindowBuilder& WindowBuilder::on_first_shown(std::function<void()> shown) {
  m_settings.on_first_shown = std::move(shown);
  return *this;
}

namespace {

// The null allow and block lists leave the script unrestricted by URL, so it runs in whatever page
// the top frame loads. The manager takes its own reference, hence the unref here.
void add_top_frame_script(WebKitUserContentManager* manager, const std::string& source) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// The pixels are borrowed, not copied: icon.rgba must stay alive and unchanged as long as the
// pixbuf is in use. Rows are packed at four bytes a pixel, so a 32 pixel wide icon has a stride of
// 128. The caller owns the returned reference.
GdkPixbuf* icon_pixbuf(const Icon& icon) {
  GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// Window functions the window manager offers; GTK has no direct switch for
// minimize and maximize, so they are taken away on the GDK window.
void apply_functions(GtkWidget* widget, gpointer data) {
  const auto* settings = static_cast<const WindowSettings*>(data);
  int removed = 0;
  if (!settings->minimizable) removed |= GDK_FUNC_MINIMIZE;
  if (!settings->maximizable) removed |= GDK_FUNC_MAXIMIZE;
  if (!settings->resizable) removed |= GDK_FUNC_RESIZE;
  if (!settings->closable) removed |= GDK_FUNC_CLOSE;
  // With GDK_FUNC_ALL set, the other bits name what to take away: a window that is only not
  // minimizable passes ALL | MINIMIZE and keeps the rest. Without ALL the same bits would list the
  // only functions allowed.
  if (removed)
    gdk_window_set_functions(gtk_widget_get_window(widget),
                             static_cast<GdkWMFunction>(GDK_FUNC_ALL | removed));
}

// Drops one leading slash, so "index.html" and "/index.html" give the same URL; an empty path
// gives the root.
std::string asset_url(const std::string& path) {
  std::string url = std::string(detail::kAssetScheme) + "://localhost/";
  url += path.starts_with('/') ? path.substr(1) : path;
  return url;
}

}  // namespace

// A duplicate label is the only error returned, and it is checked before any widget exists, so
// failure leaves nothing to undo.
Result<void> WindowBuilder::build() {
  detail::AppCore& core = m_app.core();
  if (core.find_window(m_settings.label))
    return make_error("a window labelled " + m_settings.label + " exists already");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Added ahead of the window's own scripts, so that those can already use the script API when
  // they run.
  if (core.config().global_script_api)
    add_top_frame_script(content, detail::script_api_source(core));
  for (const auto& script : m_settings.initialization_scripts)
    add_top_frame_script(content, script);

  // Both properties can be set only at construction, which is why the view is made with
  // g_object_new.
  auto* web_view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.web_context(),
                                   "user-content-manager", content, nullptr));
  if (core.config().global_script_api) detail::attach_payload_channel(web_view);
  g_object_unref(content);
  detail::apply_rendering_choice(web_view);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  detail::WindowRecord* record = core.add_window(m_settings.label);
  record->window = GTK_WINDOW(window);
  record->web_view = web_view;
  record->title = m_settings.title;

  gtk_window_set_title(GTK_WINDOW(window), m_settings.title.c_str());
  // Sizes are cut to whole pixels: a width of 800.9 becomes 800.
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(m_settings.inner_size.width),
                              static_cast<int>(m_settings.inner_size.height));
  if (m_settings.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(m_settings.min_inner_size->width);
    hints.min_height = static_cast<int>(m_settings.min_inner_size->height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(window), m_settings.resizable);
  gtk_window_set_deletable(GTK_WINDOW(window), m_settings.closable);
  gtk_window_set_decorated(GTK_WINDOW(window), m_settings.decorations);
  if (core.config().default_icon) {
    GdkPixbuf* icon = icon_pixbuf(*core.config().default_icon);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  if (m_settings.maximized) gtk_window_maximize(GTK_WINDOW(window));

  // The handler gets its own heap copy because "realize" can fire after the builder is gone, for
  // instance when a hidden window is shown later. GLib calls the deleter when the handler is
  // disconnected, at the latest with the window's end.
  auto* settings = new WindowSettings(m_settings);
  g_signal_connect_data(
      window, "realize", G_CALLBACK(apply_functions), settings,
      [](gpointer data, GClosure*) { delete static_cast<WindowSettings*>(data); }, G_CONNECT_AFTER);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                     static_cast<detail::AppCore*>(data)->remove_window(GTK_WINDOW(widget));
                   }),
                   &core);
  // A new document starts with no listeners of its own.
  g_signal_connect(web_view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     // Waits for the commit because until then the old document is still in place;
                     // a navigation that fails earlier leaves its listeners registered.
                     if (event == WEBKIT_LOAD_COMMITTED)
                       static_cast<detail::AppCore*>(data)->forget_listeners(view);
                   }),
                   &core);
  // The page fills the window; the shell's own bars take room above and below it when shown.
  GtkWidget* layout = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Both bar boxes must be in the record before the features below are attached, as they receive
  // that record.
  record->bars_above = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  record->bars_below = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_box_pack_start(GTK_BOX(layout), GTK_WIDGET(record->bars_above), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(layout), GTK_WIDGET(web_view), TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(layout), GTK_WIDGET(record->bars_below), FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), layout);
  gtk_widget_show(layout);
  gtk_widget_show(GTK_WIDGET(record->bars_above));
  gtk_widget_show(GTK_WIDGET(record->bars_below));
  if (core.config().page_keys) detail::attach_page_keys(core, GTK_WINDOW(window), web_view);
  if (core.config().open_new_windows_externally) detail::open_new_windows_externally(web_view);
  if (core.config().downloads) detail::attach_downloads(core, *record);
  if (core.config().ask_permissions) detail::attach_permission_requests(core, *record);
  if (core.config().find_in_page) detail::attach_find_bar(core, *record);

  // Start loading before the window is mapped: the first paint comes sooner.
  const std::string url = m_settings.content.kind() == WindowContent::Kind::External
                              ? m_settings.content.text()
                              : asset_url(m_settings.content.text());
  // Must precede load_own(), which dereferences the keeper looked up for this view.
  detail::keep_page(web_view, url);
  // After the keeper: its navigation guard answers first.
  if (core.config().outside_links_in_browser) detail::attach_outside_links(core, *record);
  detail::refuse_unshown_schemes(*record);
  detail::load_own(*detail::page_keeper(web_view), url);

  // Registered before either widget is shown, so the first showing cannot be missed. The callback
  // is moved out of the builder here.
  if (m_settings.on_first_shown)
    detail::when_first_shown(GTK_WINDOW(window), web_view, std::move(m_settings.on_first_shown));
  // The view is shown even when the window stays hidden, so showing the window later is enough to
  // reveal the page.
  gtk_widget_show(GTK_WIDGET(web_view));
  if (m_settings.visible) gtk_widget_show(window);
  return {};
}

}  // namespace webshell
