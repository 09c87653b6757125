#pragma once

// Which navigations the user starts inside a frame of the page. The engine asks the window about
// the navigations of every frame alike, without saying which frame; a script of the shell's own,
// in a script world that the page's scripts cannot reach, tells of each link the user follows and
// each form the user sends inside a frame, before the engine asks about its navigation (the
// messages and the questions of one web process arrive in the order it sent them).

#include <glib.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>
#include <vector>

namespace webshell::detail {

class FrameLinks {
 public:
  FrameLinks() = default;
  FrameLinks(const FrameLinks&) = delete;
  FrameLinks& operator=(const FrameLinks&) = delete;
  ~FrameLinks();

  // Starts listening to the frames of `web_view`'s documents loaded from now on.
  void attach(WebKitWebView* web_view);

  // True, once, when a frame told of a navigation to `target` of `type` a moment ago.
  bool take(std::string_view target, WebKitNavigationType type);

  // What the frame's script tells: the address it follows ("link"), or the action of a form
  // it sends ("form").
  void told(std::string_view kind, std::string_view address);

 private:
  struct Told {
    WebKitNavigationType type;
    std::string address;
    gint64 at;
  };
  std::vector<Told> m_told;
  // Held, so the handler can be taken off whichever of the two goes first.
  WebKitUserContentManager* m_manager = nullptr;
  gulong m_handler = 0;
};

}  // namespace webshell::detail
