#pragma once

// Links the user follows out of the application's own hosts open in the desktop's browser;
// the window keeps its page. Back and forward keys move in the window's history.

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

#include "webshell/app_core.h"
#include "webshell/window/own_hosts.h"

namespace webshell::detail {

// What the engine says of a navigation it asks about.
struct Navigation {
  WebKitNavigationType type = WEBKIT_NAVIGATION_TYPE_OTHER;
  bool user_gesture = false;
  bool redirect = false;
  // False for a frame's navigation of itself (see frame_links.h).
  bool main_frame = true;
  std::string_view method = "GET";
  std::string_view target;
};

// The address to hand to the desktop's browser in place of `navigation`, or none when the window
// goes on with it. Only what the user starts leaves: a link followed or a form sent by the user,
// in the top-level document, to a web or mail address off `own`. Redirects and navigations a
// page's script starts stay, so sign-in flows that pass through other sites keep working; so does
// a form posted with a body, which a browser could only repeat without it.
std::optional<std::string> browser_address(const Navigation& navigation, const OwnHosts& own);

// Call after the window's page keeper (recovery/page_keeper.h) is attached: its navigation guard
// answers first, and only what it lets through is looked at here.
void attach_outside_links(AppCore& core, WindowRecord& window);

}  // namespace webshell::detail
