#pragma once

// The origin signature of a Debian package: an `_gpgorigin` member after the package's three
// members (`debian-binary`, `control.tar.*`, `data.tar.*`), holding an armored detached signature
// over those three members' contents joined in that order. The archive is read with libarchive
// from the start of the file behind a descriptor.

#include <optional>
#include <string>

#include "webshell/core/result.h"

// The signature, or nothing when the package has none. Fails with a few words when the file is
// no such package: members missing or out of order, something else between them.
webshell::Result<std::optional<std::string>> read_deb_origin_signature(int fd);

// Writes the signed bytes, the three members' contents in order, into `out`.
webshell::Result<void> write_deb_signed_data(int fd, int out);
