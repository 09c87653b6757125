#pragma once

// Requests for a new window (a link with target "_blank", window.open): the
// shell opens none. One that a click of the user made, for a web or mail
// address, goes to the desktop's default application; every other is refused.

#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace webshell::detail {

// The address to hand to the desktop for a request of `uri`, or none when the
// request is refused.
std::optional<std::string> external_address(std::string_view uri, bool user_gesture);

// Answers the new-window requests of `web_view` as above.
void open_new_windows_externally(WebKitWebView* web_view);

}  // namespace webshell::detail
