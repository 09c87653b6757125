#include <cstdio>
#include <cstdlib>

#include "config/app_config.h"
#include "config/build_settings.h"
#include "src/commands.h"
#include "src/setup.h"

int main() {
  webshell::AppBuilder builder;
  builder.invoke_handler(dispatch_command);

  SetupContext context{kPanelUrl, "\u06a9\u06cc\u0641\u200c\u067e\u0648\u0644"};
  builder.setup(
      [context = std::move(context)](webshell::App& app) { return run_setup(app, context); });

  auto config = make_app_config();
  if (!config.ok()) {
    std::fprintf(stderr, "the generated configuration failed during creation: %s\n",
                 config.error().c_str());
    std::_Exit(101);
  }

  auto app = builder.build(std::move(config.value()));
  if (!app.ok()) {
    std::fprintf(stderr, "error while running velto desktop shell: %s\n", app.error().c_str());
    std::abort();
  }
  return app.value()->run();
}
