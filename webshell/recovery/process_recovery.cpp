// The web content process ended (a crash, a kill, the memory limit): the page
// is loaded again at once, in a new process. If it keeps ending, the shell
// stops reloading and shows its stopped page, whose Reload tries once more.
// Nothing of the main process is lost; the new document registers its
// listeners again like any new document.

#include <string>

#include "webshell/recovery/page_keeper.h"

namespace webshell::detail {

namespace {

constexpr std::size_t kEndsBeforeStopping = 3;
constexpr gint64 kEndsWindowMicroseconds = 60 * G_USEC_PER_SEC;

// What the window was showing, as an address to load again.
std::string address_to_reload(const PageKeeper& keeper) {
  if (!keeper.failed.empty()) return keeper.failed;
  if (!keeper.committed.empty()) return keeper.committed;
  return keeper.first_address;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  // The shell's own request; whoever made it decides what comes next.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto& keeper = *static_cast<PageKeeper*>(data);
  gint64 now = g_get_monotonic_time();
  keeper.process_ends.push_back(now);
  while (!keeper.process_ends.empty() &&
         now - keeper.process_ends.front() > kEndsWindowMicroseconds)
    keeper.process_ends.pop_front();

  std::string address = address_to_reload(keeper);
  if (!keeper.failed.empty() && keeper.problem == Problem::Stopped) {
    // The stopped page itself went: show it again.
    load_own(keeper, problem_page_address(Problem::Stopped, address, 0));
    return;
  }
  if (keeper.process_ends.size() >= kEndsBeforeStopping) {
    show_problem(keeper, Problem::Stopped, address);
    return;
  }
  load_own(keeper, address);
}

}  // namespace

void watch_process(PageKeeper& keeper) {
  g_signal_connect(keeper.web_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   &keeper);
}

void forget_process_ends(PageKeeper& keeper) {
  keeper.process_ends.clear();
}

}  // namespace webshell::detail
