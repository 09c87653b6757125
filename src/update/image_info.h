#pragma once

// What an application image says of itself in its squashfs (the file system after the runtime's
// ELF part, where the runtime finds it: at the end of the ELF section header table): the desktop
// entry at its root names the application (its file name, the identifier) and, as
// X-AppImage-Version, the version. Read with the squashfs library the runtime uses, from a
// descriptor, so that what is read is the file that was checked.

#include <optional>
#include <string>

#include "webshell/core/result.h"

struct ImageInfo {
  std::string identifier;  // "io.velto.desktop.wallet" for io.velto.desktop.wallet.desktop
  std::optional<std::string> version;  // X-AppImage-Version of its [Desktop Entry] group
};

// Fails with a few words when the file is no application image, or its root holds not exactly
// one desktop entry, or that entry cannot be read.
webshell::Result<ImageInfo> read_image_info(int fd);
