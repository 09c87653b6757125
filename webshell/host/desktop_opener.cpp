#include "webshell/host/desktop_opener.h"

#include "webshell/host/child_process.h"

namespace webshell::detail {

Result<void> open_with_desktop(const std::string& address) {
  if (address.empty() || address.front() == '-' || address.find('\0') != std::string::npos)
    return make_error("not an address to open: " + address);
  // The opener may start a browser that runs for hours: it gets no input of ours,
  // and nothing waits for it; the main loop reaps it, so it leaves no zombie.
  return spawn_detached("xdg-open", {address},
                        ChildStdio{Stdio::Inherit, Stdio::Inherit, Stdio::Null});
}

}  // namespace webshell::detail
