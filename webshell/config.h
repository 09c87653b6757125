#pragma once

// Everything the shell is told about the application when it is built.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webshell/core/semver.h"
#include "webshell/ipc/access.h"

namespace webshell {

struct AppInfo {
  std::string product_name;
  SemVer version;
  std::string identifier;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Asset {
  std::string_view path;  // "/index.html"
  std::string_view mime_type;
  std::span<const std::uint8_t> bytes;
};

struct Icon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;  // rows top to bottom, 8 bits a channel
};

struct SecuritySettings {
  std::optional<std::string> content_security_policy;
  bool freeze_prototype = false;
  // Web content runs in the engine's sandbox (bubblewrap) where this system
  // can provide it; otherwise, and when off, the start says so on standard error.
  bool web_process_sandbox = false;
  // Directories the sandboxed processes may read besides the system's own, each at its own path:
  // where the program's libraries, helper programs and modules live outside the system
  // directories. Only those that exist when the shell starts are given.
  std::vector<std::string> sandbox_read_only_paths = {};
};

enum class PackagingType { Deb, Rpm, AppImage, Msi, Nsis };
std::string_view packaging_type_name(PackagingType type);

struct Config {
  AppInfo app;
  PackageInfo package;
  // Injects the script-side API object under this global name into every
  // top-level document.
  bool global_script_api = false;
  std::string global_api_name = "__SHELL__";
  // The application is the identifier on the session bus, one instance of it a session: a later
  // start hands over to the running one, which presents its window, and ends with status 0
  // before it opens any website data. Without a session bus every start runs on its own.
  bool toolkit_application_id = false;
  // The name the desktop matches the windows to their launcher by: their X11 class and Wayland
  // application id. Unlike the application id above it leaves every start its own instance.
  std::string window_class;
  SecuritySettings security;
  std::vector<Asset> assets;
  std::optional<Icon> default_icon;
  std::vector<std::string> icon_files;
  std::optional<PackagingType> packaging_type;
  // Browser keys in every window: F5 and Ctrl+R reload; Ctrl+plus, Ctrl+minus,
  // Ctrl+0 and Ctrl+wheel zoom, the level kept in the storage directory.
  bool page_keys = false;
  // A new window that a click asks for, to a web or mail address, opens in the
  // desktop's default application; nothing opens inside the shell.
  bool open_new_windows_externally = false;
  // Downloads go into the desktop's download directory, never over a file that is there, and
  // each shows in a bar of its window.
  bool downloads = false;
  // Pages of admitted origins may ask for permissions (notifications, location, the clipboard);
  // the user answers once a site, and the answer is kept in the storage directory.
  bool ask_permissions = false;
  // Ctrl+F opens a find bar; F3 and Shift+F3 find again.
  bool find_in_page = false;
  // A link the user follows to a host that is not one of `own_hosts` opens in the desktop's
  // browser, and the window keeps its page; Alt+Left/Right and the mouse's back and forward
  // buttons move in the window's history.
  bool outside_links_in_browser = false;
  // Hosts of the application's own pages: a name ("app.example.com"), or "*." and a domain for
  // every host under it (not the domain itself).
  std::vector<std::string> own_hosts;
  // The application's own permissions and the capabilities that grant them.
  std::vector<Permission> permissions;
  std::vector<Capability> capabilities;
};

}  // namespace webshell
