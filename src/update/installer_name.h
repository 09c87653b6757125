#pragma once

// The file name a download is stored under, cleaned from what the page sent.
// A cleaned name is 1 to 128 characters of ASCII letters, digits, "-", "."
// and "_", neither begins nor ends with ".", and ends (in any letter case)
// with the suffix of an installer kind: ".exe", ".msi", ".appimage", ".deb".

#include <cstddef>
#include <string>
#include <string_view>

#include "webshell/core/result.h"

inline constexpr std::size_t kMaxInstallerNameLength = 128;

// The cleaned name, its letter case kept. Fails with "bad installer name" when
// nothing or too much is left, or "unsupported installer kind" when the name
// has no installer suffix.
webshell::Result<std::string> clean_installer_name(std::string_view filename);

// ASCII letters lowered, every other byte unchanged.
std::string ascii_lowercase(std::string_view text);
