#pragma once

// The program's version (VELTO_VERSION), fixed when it is built; in a source of its own, so that
// a build of another version recompiles only that.

// A semantic version, e.g. "1.0.0".
extern const char* const kAppVersion;
// The same version by Debian's rules (a pre-release's "-" is "~"): the Debian package's Version.
extern const char* const kAppDebVersion;
