/*
 * Builds the permission definitions and the capability that refers to them by name from one
 * command list. Both functions derive the names through the same helper, so they stay in step. A
 * command added to the list is therefore also granted to the remote pages.
 */
#include "config/access_grant.h"

#include <algorithm>

#include "config/build_settings.h"

namespace {

constexpr const char* kCommands[] = {
    "velto_update_begin", "velto_update_chunk", "velto_update_install",
    "tts_available",      "tts_speak",          "tts_stop",
};

// "tts_speak" -> "tts-speak"
std::string hyphenated(std::string name) {
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

}  // namespace

std::vector<webshell::Permission> app_permissions() {
  std::vector<webshell::Permission> permissions;
  for (const char* command : kCommands) {
    permissions.push_back({"allow-" + hyphenated(command), {command}, {}});
    permissions.push_back({"deny-" + hyphenated(command), {}, {command}});
  }
  return permissions;
}

webshell::Capability remote_access_capability() {
  webshell::Capability capability;
  capability.identifier = "remote-access";
  capability.windows = {"main"};
  capability.local = true;
  capability.remote_urls = {std::string("https://") + kAppHost,
                            std::string("https://*.") + kPlatformDomain};
  // Only the "allow-" names are granted; the "deny-" permissions are defined but not used in this
  // capability.
  for (const char* command : kCommands)
    capability.permissions.push_back("allow-" + hyphenated(command));
  capability.permissions.push_back("core:default");
  return capability;
}
