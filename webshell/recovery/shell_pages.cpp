// The shell's own pages (the problem pages), served by the asset scheme under
// the host "builtin". That origin is not the application's local origin, so
// the access rule admits no command call from these pages.

#include <string>
#include <string_view>

#include "webshell/recovery/page_keeper.h"

// Declared at global scope because the same declarations inside webshell::detail would name
// different variables.
extern const unsigned char webshell_problem_html[];
extern const std::size_t webshell_problem_html_size;
extern const unsigned char webshell_problem_css[];
extern const std::size_t webshell_problem_css_size;
extern const unsigned char webshell_problem_js[];
extern const std::size_t webshell_problem_js_size;

namespace webshell::detail {

namespace {

struct ShellPage {
  std::string_view path;
  std::string_view mime_type;
  const unsigned char* bytes;
  // A pointer, because the value is defined in another unit and is not known here; its address is
  // a constant the table can hold.
  const std::size_t* size;
};

const ShellPage kShellPages[] = {
    {"/problem.html", "text/html; charset=utf-8", webshell_problem_html,
     &webshell_problem_html_size},
    {"/problem.css", "text/css; charset=utf-8", webshell_problem_css, &webshell_problem_css_size},
    {"/problem.js", "text/javascript; charset=utf-8", webshell_problem_js,
     &webshell_problem_js_size},
};

std::string_view problem_name(Problem problem) {
  switch (problem) {
    case Problem::Offline:
      return "offline";
    case Problem::Unreachable:
      return "unreachable";
    case Problem::NotSecure:
      return "not-secure";
    case Problem::ServerError:
      return "server";
    case Problem::Stopped:
      return "stopped";
  }
  return "unreachable";
}

std::string query_value(const std::string& text) {
  // With no extra characters allowed, "&", "=" and "#" in the failed address are escaped too, so
  // they cannot end the value early: "?x=1&y=2" becomes "%3Fx%3D1%26y%3D2".
  char* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string result(escaped);
  g_free(escaped);
  return result;
}

}  // namespace

std::string problem_page_address(Problem problem, const std::string& failed, unsigned status) {
  std::string address = std::string(kShellPagesOrigin) + "/problem.html?problem=";
  address += problem_name(problem);
  if (status) address += "&status=" + std::to_string(status);
  if (!failed.empty()) address += "&address=" + query_value(failed);
  return address;
}

// Has no entry in kShellPages: the navigation guard compares a target with this address and starts
// a retry instead of letting it load.
std::string retry_address() {
  return std::string(kShellPagesOrigin) + "/retry";
}

bool is_shell_page(std::string_view address) {
  return address.starts_with(kShellPagesOrigin) &&
         (address.size() == kShellPagesOrigin.size() || address[kShellPagesOrigin.size()] == '/');
}

void serve_shell_page(WebKitURISchemeRequest* request) {
  // The path comes without the query, so the problem page matches its table entry whatever its
  // parameters are.
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string_view wanted = path ? path : "";
  for (const auto& page : kShellPages) {
    if (page.path != wanted) continue;
    // The stream reads the static bytes in place; the null destroy function means nothing tries to
    // free them.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(page.bytes, static_cast<gssize>(*page.size), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(*page.size));
    webkit_uri_scheme_response_set_content_type(response, std::string(page.mime_type).c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    return;
  }
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace webshell::detail
