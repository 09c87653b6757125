#pragma once

// Never backwards: with trusted keys, an update whose version, read from its signed content once
// its signature has been checked, comes before the running program's is refused, as is one whose
// version cannot be read. An equal version is accepted (a release issued again). An image's
// version is a semantic version (X-AppImage-Version of its desktop entry, see image_info.h); a
// package's is compared by Debian's rules (see deb_version.h).

#include <string>
#include <string_view>

#include "src/update/install.h"
#include "webshell/core/result.h"

// The running program's versions.
struct RunningVersion {
  std::string semantic;  // e.g. "1.0.0-rc.1"
  std::string debian;    // the same by Debian's rules, e.g. "1.0.0~rc.1"
};
RunningVersion running_version();

// Checks the file behind `fd`. An installer program of another system is not looked at. Fails
// with "the update is older than this version (RUNNING): CANDIDATE", or with
// "the update has no version that can be read (WHY)".
webshell::Result<void> check_update_version(Handover handover, int fd,
                                            const RunningVersion& running);
