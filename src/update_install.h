#pragma once

#include <string>

#include "src/update_slot.h"
#include "webshell/app_handle.h"
#include "webshell/result.h"

webshell::Result<std::string> velto_update_install(const webshell::AppHandle& app,
                                                   UpdateSlot& slot);
