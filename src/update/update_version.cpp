#include "src/update/update_version.h"

#include "config/app_version.h"
#include "src/update/deb_version.h"
#include "src/update/image_info.h"
#include "webshell/core/semver.h"

namespace {

webshell::Error unreadable(const std::string& why) {
  return webshell::make_error("the update has no version that can be read (" + why + ")");
}

webshell::Error older(const std::string& running, const std::string& candidate) {
  return webshell::make_error("the update is older than this version (" + running +
                              "): " + candidate);
}

webshell::Result<void> check_image(int fd, const RunningVersion& running) {
  webshell::Result<ImageInfo> info = read_image_info(fd);
  if (!info.ok()) return unreadable(info.error());
  if (!info->version) return unreadable("its desktop entry has no X-AppImage-Version");
  webshell::Result<webshell::SemVer> candidate = webshell::SemVer::parse(*info->version);
  if (!candidate.ok()) return unreadable("not a semantic version: " + *info->version);
  webshell::Result<webshell::SemVer> own = webshell::SemVer::parse(running.semantic);
  if (!own.ok()) return webshell::make_error(own.error());
  if (webshell::compare_precedence(*candidate, *own) < 0) {
    return older(running.semantic, *info->version);
  }
  return {};
}

webshell::Result<void> check_package(int fd, const RunningVersion& running) {
  webshell::Result<std::string> candidate = read_deb_version(fd);
  if (!candidate.ok()) return unreadable(candidate.error());
  webshell::Result<bool> lower = deb_version_is_lower(*candidate, running.debian);
  if (!lower.ok()) {
    return webshell::make_error("the update's version cannot be compared (" + lower.error() +
                                "): " + *candidate);
  }
  if (*lower) return older(running.debian, *candidate);
  return {};
}

}  // namespace

RunningVersion running_version() {
  return {kAppVersion, kAppDebVersion};
}

webshell::Result<void> check_update_version(Handover handover, int fd,
                                            const RunningVersion& running) {
  switch (handover) {
    case Handover::InstallerProgram:
      return {};
    case Handover::ApplicationImage:
      return check_image(fd, running);
    case Handover::PackageOpener:
      return check_package(fd, running);
  }
  return {};
}
