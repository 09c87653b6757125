#pragma once

#include <string>
#include <string_view>

#include "src/update/slot.h"
#include "webshell/core/app_handle.h"
#include "webshell/core/result.h"

// Hands a complete download over to the system, then ends the shell shortly
// after (see exit_timer.h). Answers with the downloaded file's path. With
// trusted keys (armored public keys; the built-in ones by default) an
// application image or a package is handed over only when signed by one of
// them (see signature.h).
webshell::Result<std::string> velto_update_install(const webshell::AppHandle& app,
                                                   UpdateSlot& slot);
webshell::Result<std::string> velto_update_install(const webshell::AppHandle& app, UpdateSlot& slot,
                                                   std::string_view trusted_keys);

// How a downloaded file is handed over.
enum class Handover {
  InstallerProgram,  // the file itself, with "/S", "/UPDATE", "/R"
  ApplicationImage,  // the file itself, made executable, without arguments
  PackageOpener,     // "xdg-open" with the file
};

// Chosen by the file name, lower-cased by the caller.
Handover choose_handover(std::string_view lowered_file_name);
