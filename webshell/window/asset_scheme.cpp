// The internal scheme that serves the embedded assets: the shell's local pages.

#include <string_view>

#include "webshell/app_core.h"
#include "webshell/recovery/page_keeper.h"

namespace webshell::detail {

namespace {

// The result points into config.assets itself, so it holds only while that list is unchanged.
// Paths must match exactly, leading slash included; no match gives null.
const Asset* find_asset(const Config& config, std::string_view path) {
  for (const auto& asset : config.assets)
    if (asset.path == path) return &asset;
  return nullptr;
}

}  // namespace

void serve_asset(WebKitURISchemeRequest* request, const Config& config) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri && is_shell_page(uri)) {
    serve_shell_page(request);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A missing or empty path is looked up as "/", and when no asset has that path it gets the index
  // page like any other miss.
  std::string_view wanted = path && *path ? path : "/";
  // A path that names no asset gets the index page.
  const Asset* asset = find_asset(config, wanted);
  if (!asset) asset = find_asset(config, "/index.html");
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream reads the asset's bytes in place, without a copy and with no function to free them,
  // so they must stay alive until the engine has read the whole response.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime_type).c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace webshell::detail
