// One keeper a web view: created with the view, released when the view goes.

#include "webshell/recovery/page_keeper.h"

#include "webshell/app_core.h"

namespace webshell::detail {

namespace {

constexpr const char* kKeeperKey = "webshell-page-keeper";

// Nothing may act on the view once it is being destroyed.
void release(PageKeeper& keeper) {
  if (keeper.retry_timer) {
    g_source_remove(keeper.retry_timer);
    keeper.retry_timer = 0;
  }
  if (keeper.network_handler) {
    g_signal_handler_disconnect(g_network_monitor_get_default(), keeper.network_handler);
    keeper.network_handler = 0;
  }
}

}  // namespace

void keep_page(WebKitWebView* web_view, std::string first_address) {
  auto* keeper = new PageKeeper;
  keeper->web_view = web_view;
  keeper->first_address = std::move(first_address);
  g_object_set_data_full(G_OBJECT(web_view), kKeeperKey, keeper, [](gpointer data) {
    auto* keeper = static_cast<PageKeeper*>(data);
    release(*keeper);
    delete keeper;
  });
  g_signal_connect(web_view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     release(*static_cast<PageKeeper*>(data));
                   }),
                   keeper);
  guard_navigation(*keeper);
  watch_loads(*keeper);
  watch_process(*keeper);
}

PageKeeper* page_keeper(WebKitWebView* web_view) {
  return static_cast<PageKeeper*>(g_object_get_data(G_OBJECT(web_view), kKeeperKey));
}

void load_own(PageKeeper& keeper, const std::string& address) {
  const char* scheme = g_uri_peek_scheme(address.c_str());
  bool internal = scheme && (std::string_view(scheme) == kAssetScheme ||
                             std::string_view(scheme) == kIpcScheme);
  // Only the shell's own schemes need the pass; anything else is loaded as usual.
  keeper.own_load = internal ? address : std::string();
  webkit_web_view_load_uri(keeper.web_view, address.c_str());
}

}  // namespace webshell::detail
