#include "config/app_config.h"

#include "config/access_grant.h"
#include "config/app_version.h"
#include "config/build_settings.h"

#include <cstdlib>

extern const unsigned char velto_dist_index_html[];
extern const std::size_t velto_dist_index_html_size;
extern const unsigned char velto_icon_32_rgba[];
extern const std::size_t velto_icon_32_rgba_size;

namespace {

std::optional<webshell::PackagingType> packaging_type(std::string_view name) {
  using webshell::PackagingType;
  for (auto type : {PackagingType::Deb, PackagingType::Rpm, PackagingType::AppImage,
                    PackagingType::Msi, PackagingType::Nsis})
    if (webshell::packaging_type_name(type) == name) return type;
  return std::nullopt;
}

}  // namespace

webshell::Result<webshell::Config> make_app_config() {
  webshell::Config config;
  auto version = TRY(webshell::SemVer::parse(kAppVersion));

  config.app = {"Velto-wallet", version, "io.velto.desktop.wallet"};
  config.package = {"Velto-wallet", version, "Velto", "Velto desktop standalone \u2014 wallet",
                    "velto_wallet"};

  config.global_script_api = true;
  config.global_api_name = "__VELTO_SHELL__";
  config.toolkit_application_id = true;
  // The desktop entry is named by the identifier.
  config.window_class = config.app.identifier;
  config.security = {.content_security_policy = std::nullopt, .freeze_prototype = false};

  config.assets.push_back(
      {"/index.html", "text/html", {velto_dist_index_html, velto_dist_index_html_size}});
  if (velto_icon_32_rgba_size != 32 * 32 * 4)
    return webshell::make_error("the window icon is not 32 x 32 RGBA pixels");
  config.default_icon = webshell::Icon{32, 32, {velto_icon_32_rgba, velto_icon_32_rgba_size}};
  config.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                       "icons/icon.png", "icons/icon.ico"};
  config.packaging_type = packaging_type(kPackagingType);
  config.page_keys = true;
  config.open_new_windows_externally = true;
  config.downloads = true;
  config.ask_permissions = true;
  config.find_in_page = true;
  config.outside_links_in_browser = true;
  config.own_hosts = {std::string(kAppHost), "*." + std::string(kPlatformDomain)};
  config.security.web_process_sandbox = true;
  // In the application image the engine's helper programs, its injected bundle, our web process
  // extension, the libraries and the modules they load live in the image's tree (its mount, or
  // where it was unpacked), made anew for each run; its runtime names it in APPDIR.
  if (config.packaging_type == webshell::PackagingType::AppImage) {
    const char* appdir = std::getenv("APPDIR");
    if (appdir && appdir[0] == '/') config.security.sandbox_read_only_paths.emplace_back(appdir);
  }

  config.permissions = app_permissions();
  config.capabilities = {remote_access_capability()};
  return config;
}
