#pragma once

#include <vector>

#include "webshell/ipc/access.h"

// The application's own permissions: an allow and a deny for each command.
std::vector<webshell::Permission> app_permissions();

// The one grant: the window "main", the local pages, and https pages of the
// application host or of any host below the platform domain.
webshell::Capability remote_access_capability();
