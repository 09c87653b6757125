#pragma once

#include <string>

#include "webshell/application.h"
#include "webshell/core/result.h"
#include "webshell/window.h"

// What the entry point hands to the set-up step; fixed when the program is built.
struct SetupContext {
  std::string panel_url;
  std::string window_title;
};

// The window content for a panel address: an address that begins with "http"
// must parse as a URL (the error is the parser's failure name); anything else
// shows the built-in page.
webshell::Result<webshell::WindowContent> choose_window_content(const std::string& panel_url);

// Registers the update slot and creates the window "main" with the bridge.
webshell::Result<void> run_setup(webshell::App& app, const SetupContext& context);
