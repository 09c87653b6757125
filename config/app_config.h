#pragma once

#include "webshell/config.h"
#include "webshell/core/result.h"

// The built-in configuration: identity, settings, embedded assets, icon and the
// access grant. Every value is a constant fixed when the program is built.
webshell::Result<webshell::Config> make_app_config();
