#include "webshell/ipc/web_extension.h"

#include <gtest/gtest.h>

#include <string>

namespace webshell::detail {
namespace {

// Where the shell looks for its web process extension, from the path of the
// running program: installed beside the prefix's bin directory, under a
// directory named after the program; in a build tree beside the program.
TEST(WebExtensionDirectory, FollowsFromTheProgramsPath) {
  struct Row {
    std::string program, installed, build_tree;
  };
  const Row rows[] = {
      {"/usr/bin/velto-wallet", "/usr/lib/velto-wallet/web-extension", "/usr/bin/web-extension"},
      {"/opt/x/bin/shell", "/opt/x/lib/shell/web-extension", "/opt/x/bin/web-extension"},
      // The image's mount point, with a space in it.
      {"/tmp/.mount_Velto a/usr/bin/velto-wallet",
       "/tmp/.mount_Velto a/usr/lib/velto-wallet/web-extension",
       "/tmp/.mount_Velto a/usr/bin/web-extension"},
      {"/work/build/velto-wallet", "/work/lib/velto-wallet/web-extension",
       "/work/build/web-extension"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.program);
    EXPECT_EQ(row.installed, installed_extension_directory(row.program));
    EXPECT_EQ(row.build_tree, build_tree_extension_directory(row.program));
  }
}

}  // namespace
}  // namespace webshell::detail
