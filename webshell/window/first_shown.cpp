/*
 * Waits until a window is mapped and its view has committed a load, in either order, then calls
 * back once. Two signal handlers each set a flag in a shared record and let check see whether both
 * are set. The map handler's closure owns the record, so if the window goes first, the callback is
 * dropped uncalled.
 */
#include "webshell/window/first_shown.h"

namespace webshell::detail {

namespace {

struct FirstShown {
  GtkWindow* window = nullptr;
  WebKitWebView* web_view = nullptr;
  std::function<void()> shown;
  bool mapped = false;
  bool committed = false;
  gulong map_handler = 0;
  gulong load_handler = 0;
};

// The window owns the record; a view that outlives its window is let go of first.
void forget(gpointer data, GClosure*) {
  auto* state = static_cast<FirstShown*>(data);
  // Null means the view has gone, and its handler with it.
  if (state->web_view != nullptr) {
    if (state->load_handler != 0) g_signal_handler_disconnect(state->web_view, state->load_handler);
    // Left in place, it would have the view write null into the freed record later.
    g_object_remove_weak_pointer(G_OBJECT(state->web_view),
                                 reinterpret_cast<gpointer*>(&state->web_view));
  }
  delete state;
}

// Disconnecting the window's handler frees the record.
void check(FirstShown* state) {
  if (!state->mapped || !state->committed) return;
  // Moved out first, since the record may be freed during the window's disconnect below; `state`
  // must not be used after that.
  std::function<void()> shown = std::move(state->shown);
  if (state->web_view != nullptr) g_signal_handler_disconnect(state->web_view, state->load_handler);
  // Tells forget that this handler is already off.
  state->load_handler = 0;
  g_signal_handler_disconnect(state->window, state->map_handler);
  if (shown) shown();
}

}  // namespace

// Call it before the window is mapped: an earlier mapping is not looked up.
void when_first_shown(GtkWindow* window, WebKitWebView* web_view, std::function<void()> shown) {
  auto* state = new FirstShown{window, web_view, std::move(shown)};
  state->map_handler = g_signal_connect_data(
      window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        auto* self = static_cast<FirstShown*>(data);
        self->mapped = true;
        check(self);
        return FALSE;
      }),
      state, forget, GConnectFlags(0));
  state->load_handler =
      g_signal_connect(web_view, "load-changed",
                       G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event != WEBKIT_LOAD_COMMITTED) return;
                         auto* self = static_cast<FirstShown*>(data);
                         self->committed = true;
                         check(self);
                       }),
                       state);
  // If the view goes first, GObject sets the field to null, which check and forget test before
  // using it.
  g_object_add_weak_pointer(G_OBJECT(web_view), reinterpret_cast<gpointer*>(&state->web_view));
}

}  // namespace webshell::detail
