#pragma once

// Wing recovery/: what the shell does when a page goes wrong (load failures, process ends, the
// navigation guard) and its own problem pages. It uses core/ and the application's core.
//
// What the shell does for a web view when its page goes wrong, and the rule
// that keeps pages away from the shell's own addresses. One keeper a web view,
// alive as long as the view. Private to the shell.

#include <webkit2/webkit2.h>

#include <deque>
#include <string>
#include <string_view>

namespace webshell::detail {

// Why the shell shows one of its own pages in place of the page.
enum class Problem {
  Offline,      // the computer has no network
  Unreachable,  // the server did not answer (refused, timed out, name not found)
  NotSecure,    // the server's certificate is not trusted
  ServerError,  // the server answered its document with an error and nothing else
  Stopped,      // the web content process ended too often in a row
};

struct PageKeeper {
  WebKitWebView* web_view = nullptr;
  // The address the window was created with: what a crash before the first
  // document reloads.
  std::string first_address;
  // The top-level document now shown.
  std::string committed;
  // The address of a load the shell itself started and the engine has not yet
  // asked about; that one navigation may go to the shell's own schemes.
  std::string own_load;

  // While one of the shell's problem pages shows: the address that failed and
  // that a retry loads again, why it failed, and how often it failed in a row.
  std::string failed;
  Problem problem = Problem::Unreachable;
  unsigned failures = 0;
  bool retrying = false;
  guint retry_timer = 0;
  gulong network_handler = 0;

  // When the web content process ended, most recent last.
  std::deque<gint64> process_ends;
};

// Attaches a keeper to a new web view, before its first load.
void keep_page(WebKitWebView* web_view, std::string first_address);
PageKeeper* page_keeper(WebKitWebView* web_view);

// Loads an address on the shell's own behalf: it may be one of the shell's pages.
void load_own(PageKeeper& keeper, const std::string& address);

// navigation_guard.cpp
void guard_navigation(PageKeeper& keeper);

// load_failure.cpp
void watch_loads(PageKeeper& keeper);
void show_problem(PageKeeper& keeper, Problem problem, const std::string& failed,
                  unsigned status = 0);
// Loads the address that failed again (the Retry button, a reload, a timer).
void retry(PageKeeper& keeper);

// process_recovery.cpp
void watch_process(PageKeeper& keeper);
// Called when the page comes back by the user's own Reload from the stopped page.
void forget_process_ends(PageKeeper& keeper);

// shell_pages.cpp: the shell's own pages, under the asset scheme's host "builtin".
inline constexpr std::string_view kShellPagesOrigin = "shell://builtin";
std::string problem_page_address(Problem problem, const std::string& failed, unsigned status);
// The address that the problem pages' Retry and Reload buttons lead to.
std::string retry_address();
bool is_shell_page(std::string_view address);
// Serves a request of the asset scheme for the host "builtin".
void serve_shell_page(WebKitURISchemeRequest* request);

}  // namespace webshell::detail
