// The shell's own facilities and the permissions that allow their operations.

#include <cctype>

#include "webshell/app_core.h"

namespace webshell::detail {

namespace {

// The name serves twice: as the middle part of permission identifiers and as the prefix of command
// names. Each operation in either list gets its own allow and deny permission; the lists differ
// only in that the first also feeds the facility's default permission.
struct Facility {
  const char* name;
  std::vector<const char*> default_operations;
  std::vector<const char*> other_operations;  // only by an explicit permission
};

// Built on the first call and then shared by both functions below, so the permissions and the set
// cover the same facilities. Moving an operation between the two lists changes what the default
// permission grants.
const std::vector<Facility>& facilities() {
  static const std::vector<Facility> table = {
      {"app",
       {"name", "version", "identifier", "packagingType", "shellVersion", "supportsMultipleWindows",
        "registerListener", "removeListener"},
       {"show", "hide", "exit"}},
      {"event", {"listen", "unlisten", "emit", "emitTo"}, {}},
      {"window",
       {"getAllWindows",
        "scaleFactor",
        "innerPosition",
        "outerPosition",
        "innerSize",
        "outerSize",
        "isFullscreen",
        "isMinimized",
        "isMaximized",
        "isFocused",
        "isDecorated",
        "isResizable",
        "isMaximizable",
        "isMinimizable",
        "isClosable",
        "isVisible",
        "isEnabled",
        "isAlwaysOnTop",
        "title",
        "theme",
        "currentMonitor",
        "primaryMonitor",
        "availableMonitors",
        "monitorFromPoint",
        "cursorPosition",
        "activityName",
        "sceneIdentifier",
        "toggleMaximize"},
       {"setTitle", "close", "destroy", "setSize", "setPosition", "minimize", "maximize",
        "unmaximize", "show", "hide", "setFullscreen", "setDecorations", "setResizable", "create"}},
      {"webview",
       {"getAllWebviews", "position", "size", "toggleDevtools"},
       {"create", "setSize", "setPosition", "close", "navigate"}},
      {"path",
       {"resolveDirectory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "isAbsolute"},
       {}},
      {"image", {"new", "fromBytes", "fromPath", "rgba", "size"}, {}},
      {"resources", {"close"}, {}},
      {"menu",
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "removeAt",
        "items",
        "get",
        "popup",
        "createDefault",
        "setAsAppMenu",
        "setAsWindowMenu",
        "setAsWindowsMenuForNSApp",
        "setAsHelpMenuForNSApp",
        "text",
        "setText",
        "isEnabled",
        "setEnabled",
        "setAccelerator",
        "isChecked",
        "setChecked",
        "setIcon"},
       {}},
      {"tray",
       {"new", "getById", "removeById", "setIcon", "setMenu", "setTooltip", "setTitle",
        "setVisible", "setTempDirPath", "setIconAsTemplate", "setIconWithAsTemplate",
        "setShowMenuOnLeftClick"},
       {}},
  };
  return table;
}

// "toggleMaximize" -> "toggle-maximize", for permission identifiers.
std::string kebab(std::string_view camel) {
  std::string out;
  for (char c : camel) {
    // The cast matters because the cctype functions are undefined for negative char values.
    if (std::isupper(static_cast<unsigned char>(c))) {
      // Every capital gets its own hyphen, even within a run: "setAsHelpMenuForNSApp" becomes
      // "set-as-help-menu-for-n-s-app".
      out += '-';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Expands the table once into a flat list. For "window" it yields "core:window:default", then
// pairs such as "core:window:allow-set-title" and "core:window:deny-set-title".
const std::vector<Permission>& shell_permissions() {
  static const std::vector<Permission> permissions = [] {
    std::vector<Permission> list;
    for (const auto& facility : facilities()) {
      std::string prefix = std::string("core:") + facility.name + ":";
      // Only the first list goes in here, so "core:window:default" allows "window.title" but not
      // "window.setTitle".
      Permission defaults{prefix + "default", {}, {}};
      for (const char* op : facility.default_operations)
        defaults.allow.push_back(std::string(facility.name) + "." + op);
      list.push_back(std::move(defaults));
      // Walks pointers to the two lists, which avoids copying the vectors; an empty second list
      // simply adds nothing.
      for (const auto* ops : {&facility.default_operations, &facility.other_operations}) {
        for (const char* op : *ops) {
          // The command keeps its camel case and only the identifier is hyphenated:
          // "core:app:allow-shell-version" allows "app.shellVersion".
          std::string command = std::string(facility.name) + "." + op;
          list.push_back(Permission{prefix + "allow-" + kebab(op), {command}, {}});
          list.push_back(Permission{prefix + "deny-" + kebab(op), {}, {command}});
        }
      }
    }
    return list;
  }();
  return permissions;
}

// The single set "core:default" names the default permission of every facility in the table. It
// refers to them by identifier only, so the text built here must stay equal to the prefix plus
// "default" used in shell_permissions().
const std::vector<PermissionSet>& shell_permission_sets() {
  static const std::vector<PermissionSet> sets = [] {
    PermissionSet all{"core:default", {}};
    for (const auto& facility : facilities())
      all.permissions.push_back(std::string("core:") + facility.name + ":default");
    return std::vector<PermissionSet>{std::move(all)};
  }();
  return sets;
}

}  // namespace webshell::detail
