#include "config/app_config.h"
#include "config/build_settings.h"
#include "src/commands.h"
#include "src/setup.h"
#include "src/update/own_image.h"
#include "webshell/core/fatal_dialog.h"

int main() {
  // Before any thread, and before anything changes the environment.
  record_image_start(std::string_view(kPackagingType) == "appimage");
  webshell::AppBuilder builder;
  builder.invoke_handler(dispatch_command);

  SetupContext context{kPanelUrl, "\u06a9\u06cc\u0641\u200c\u067e\u0648\u0644"};
  builder.setup(
      [context = std::move(context)](webshell::App& app) { return run_setup(app, context); });

  auto config = make_app_config();
  if (!config.ok())
    webshell::end_after_start_failure(
        "the generated configuration failed during creation: " + config.error(), 101);

  auto app = builder.build(std::move(config.value()));
  if (!app.ok())
    webshell::end_after_start_failure("error while running velto desktop shell: " + app.error());
  return app.value()->run();
}
