#include "src/update/install.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "src/update/directory.h"
#include "src/update/exit_timer.h"
#include "src/update/installer_name.h"
#include "webshell/host/child_process.h"

Handover choose_handover(std::string_view lowered_file_name) {
  if (lowered_file_name.ends_with(".exe") || lowered_file_name.ends_with(".msi")) {
    return Handover::InstallerProgram;
  }
  if (lowered_file_name.ends_with(".appimage")) return Handover::ApplicationImage;
  return Handover::PackageOpener;
}

webshell::Result<std::string> velto_update_install(const webshell::AppHandle& app,
                                                   UpdateSlot& slot) {
  std::filesystem::path path;
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.path) return webshell::make_error("no download in progress");
    path = *slot.path;
    total = slot.total;
    received = slot.received;
  }

  // The file must hold exactly the bytes counted: a chunk that failed half
  // way, or a change from outside, leaves a file that must not be run.
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || status.st_size == 0 ||
      static_cast<std::uint64_t>(status.st_size) != received) {
    return webshell::make_error("incomplete download");
  }
  if (total != 0 && received != total) return webshell::make_error("size mismatch");

  std::string program = path.native();
  std::vector<std::string> args;
  switch (choose_handover(ascii_lowercase(path_text(path.filename())))) {
    case Handover::InstallerProgram:
      args = {"/S", "/UPDATE", "/R"};
      break;
    case Handover::ApplicationImage:
      // The start below reports it if the file still cannot be run.
      if (stat(path.c_str(), &status) == 0) (void)chmod(path.c_str(), 0755);
      break;
    case Handover::PackageOpener:
      program = "xdg-open";
      args = {path.native()};
      break;
  }
  // The program started here may be the next version itself: it must find no instance to hand
  // over to, as this one ends in a moment. It waits for this process to end before it opens the
  // website data.
  (void)app.give_up_instance();
  auto started = webshell::spawn_detached(
      program, args, webshell::ChildStdio{webshell::Stdio::Null, webshell::Stdio::Null});
  if (!started.ok()) {
    (void)app.reclaim_instance();
    return started.take_error();
  }

  start_exit_timer(app);
  return path_text(path);
}
