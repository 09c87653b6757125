#include "src/setup.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "src/update/replace_after_start.h"
#include "src/update/slot.h"
#include "webshell/url/url.h"

extern const unsigned char velto_desktop_bridge_js[];
extern const std::size_t velto_desktop_bridge_js_size;

webshell::Result<webshell::WindowContent> choose_window_content(const std::string& panel_url) {
  // Only the four lower-case letters are tested; the parser does the rest.
  if (panel_url.size() >= 4 && panel_url.compare(0, 4, "http") == 0) {
    auto url = TRY(webshell::url::parse(panel_url));
    return webshell::WindowContent::external(url.href());
  }
  return webshell::WindowContent::app_page("index.html");
}

webshell::Result<void> run_setup(webshell::App& app, const SetupContext& context) {
  app.state().manage<UpdateSlot>();

  auto content = choose_window_content(context.panel_url);
  if (!content.ok()) {
    std::fprintf(stderr, "invalid VELTO_PANEL_URL: %s\n", content.error().c_str());
    std::abort();
  }

  webshell::WindowBuilder window(app, "main", std::move(content.value()));
  // Started by an update's handover: the user's file becomes this image once the window shows that
  // it runs.
  if (std::optional<Replacement> replacement = pending_replacement(app.config().app.identifier)) {
    window.on_first_shown([handle = app.handle(), replacement = std::move(*replacement)] {
      start_replacement(handle, "main", replacement);
    });
  }
  return window.title(context.window_title)
      .inner_size(1280, 800)
      .min_inner_size(480, 360)
      .maximized(true)
      .initialization_script(std::string(reinterpret_cast<const char*>(velto_desktop_bridge_js),
                                         velto_desktop_bridge_js_size))
      .build();
}
