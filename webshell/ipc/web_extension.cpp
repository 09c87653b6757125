#include "webshell/ipc/web_extension.h"

#include <unistd.h>

#include <climits>

namespace webshell::detail {

namespace {

constexpr const char* kExtensionDirectory = "web-extension";
constexpr const char* kExtensionFile = "libwebshell-payload-sender.so";

// The running program itself, not what argv[0] or the environment claims.
std::string program_path() {
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  return std::string(path, static_cast<std::size_t>(length));
}

std::string dirname_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string basename_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool holds_extension(const std::string& directory) {
  std::string file = directory + "/" + kExtensionFile;
  return g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR);
}

// A fresh name a run, so that nothing a page was written against can expect it.
std::string function_name() {
  std::string name = "__webshell_payload_";
  for (int i = 0; i < 4; i++) {
    char part[9];
    g_snprintf(part, sizeof part, "%08x", g_random_int());
    name += part;
  }
  return name;
}

}  // namespace

std::string installed_extension_directory(const std::string& program) {
  return dirname_of(dirname_of(program)) + "/lib/" + basename_of(program) + "/" +
         kExtensionDirectory;
}

std::string build_tree_extension_directory(const std::string& program) {
  return dirname_of(program) + "/" + kExtensionDirectory;
}

std::string load_web_extension(WebKitWebContext* context) {
  std::string program = program_path();
  if (program.empty()) return {};
  std::string directory;
  for (const std::string& candidate :
       {installed_extension_directory(program), build_tree_extension_directory(program)}) {
    if (holds_extension(candidate)) {
      directory = candidate;
      break;
    }
  }
  if (directory.empty()) {
    g_debug("no web process extension beside %s", program.c_str());
    return {};
  }
  std::string name = function_name();
  webkit_web_context_set_web_extensions_directory(context, directory.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new_string(name.c_str()));
  return name;
}

}  // namespace webshell::detail
