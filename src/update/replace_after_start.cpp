#include "src/update/replace_after_start.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "src/update/own_image.h"
#include "webshell/core/ui_text.h"

namespace {

// The one copy a run makes; joined when the process ends.
std::mutex g_copy_mutex;
std::thread g_copy;

void join_copy() {
  std::lock_guard lock(g_copy_mutex);
  if (g_copy.joinable()) g_copy.join();
}

struct Outcome {
  webshell::AppHandle app;
  std::string window_label;
  std::string target;
  webshell::Result<void> result;
};

gboolean report(gpointer data) {
  std::unique_ptr<Outcome> outcome(static_cast<Outcome*>(data));
  if (!outcome->result.ok()) {
    const std::string& why = outcome->result.error();
    std::fprintf(stderr, "%s\n", replacement_failure_line(outcome->target, why).c_str());
    outcome->app.show_message(outcome->window_label, replacement_failure_bar(outcome->target, why));
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

std::optional<Replacement> pending_replacement(const std::string& identifier) {
  const ImageStart& start = image_start();
  if (!start.image || !start.replaces || !start.sha256) return std::nullopt;
  return Replacement{*start.replaces, *start.image, *start.sha256, identifier};
}

void start_replacement(const webshell::AppHandle& app, std::string window_label,
                       Replacement replacement) {
  std::lock_guard lock(g_copy_mutex);
  if (g_copy.joinable()) return;
  static const bool joined_at_exit = [] { return std::atexit(join_copy) == 0; }();
  (void)joined_at_exit;
  auto* outcome = new Outcome{app, std::move(window_label), replacement.target, {}};
  g_copy = std::thread([outcome, replacement = std::move(replacement)] {
    outcome->result = replace_image(replacement);
    // The answer goes back to the main loop, which shows it. Always queued: invoking could run it
    // here, on this thread, at a moment when the main thread does not hold its context.
    g_idle_add(report, outcome);
  });
}

std::string replacement_failure_line(const std::string& target, const std::string& why) {
  return "the update could not take the place of " + target + ": " + why +
         "; this version runs on from where it was started";
}

std::string replacement_failure_bar(const std::string& target, const std::string& why) {
  // In the right-to-left text, the path and the system's English words each keep their own
  // direction (first-strong isolates), so that a path's leading "/" stays in front of it.
  const bool isolate = webshell::desktop_prefers_persian();
  auto isolated = [isolate](const std::string& text) {
    return isolate ? "\u2068" + text + "\u2069" : text;
  };
  return webshell::ui_format(
      {"The update could not take the place of {}: {}. This version runs "
       "until the window is closed; that file still starts the previous "
       "version.",
       "به‌روزرسانی نتوانست جای {} را بگیرد: {}. "
       "این نسخه تا بستن پنجره اجرا می‌شود؛ "
       "آن فایل همچنان نسخهٔ پیشین را اجرا می‌کند."},
      {isolated(target), isolated(why)});
}
