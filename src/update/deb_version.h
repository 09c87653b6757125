#pragma once

// The version of a Debian package, and Debian's order of versions. The version is the `Version`
// field of the `control` file in the package's control.tar.* member, read with libarchive from
// the start of the file behind a descriptor; versions are compared by dpkg itself.

#include <string>
#include <string_view>

#include "webshell/core/result.h"

// Fails with a few words when the package has no control file or no Version field, or the field
// is no Debian version.
webshell::Result<std::string> read_deb_version(int fd);

// True when `version` comes before `other` by dpkg's rules (`dpkg --compare-versions A lt B`,
// looked up on PATH). Fails when dpkg cannot be run or cannot compare them.
webshell::Result<bool> deb_version_is_lower(const std::string& version, const std::string& other);

// The characters and first character that Debian allows in a version ([epoch:]upstream[-revision]).
bool looks_like_deb_version(std::string_view version);
