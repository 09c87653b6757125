#pragma once

// Navigations to addresses the window cannot show and the shell hands to nobody (smb:, ftp:, an
// application's own scheme): the engine would put its error page in the place of the page. They
// are not started, so the page stays as it was, whoever starts them (a click, a form, the context
// menu's Open Link, a script, a redirect).

#include <webkit2/webkit2.h>

#include <string_view>

#include "webshell/app_core.h"

namespace webshell::detail {

// Whether the window shows documents of `address`'s scheme: the web's, the engine's own ones
// (about:, data:, blob:, file:, javascript:, its PDF viewer's) and the shell's schemes, whose
// navigations the page keeper's guard judges. An address without a scheme is none of these.
bool window_shows(std::string_view address);

// Call after the page keeper and the outside links are attached: what they take (the shell's
// schemes, what goes to the desktop) never reaches this.
void refuse_unshown_schemes(WindowRecord& window);

}  // namespace webshell::detail
