// url-parse INPUT [BASE]: prints the parsed URL as one JSON object, or
// {"failure":"<name>"} and exit status 1.

#include <cstdio>
#include <nlohmann/json.hpp>

#include "webshell/url/url.h"

namespace {

int print_failure(const std::string& name) {
  nlohmann::json out = {{"failure", name}};
  std::puts(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: url-parse INPUT [BASE]\n");
    return 2;
  }
  std::optional<webshell::url::Url> base;
  if (argc == 3) {
    webshell::Result<webshell::url::Url> parsed_base = webshell::url::parse(argv[2]);
    if (!parsed_base.ok()) return print_failure(parsed_base.error());
    base = std::move(parsed_base).value();
  }
  webshell::Result<webshell::url::Url> parsed =
      webshell::url::parse(argv[1], base ? &*base : nullptr);
  if (!parsed.ok()) return print_failure(parsed.error());
  const webshell::url::Url& url = parsed.value();
  // Members in the order of the conformance data.
  nlohmann::ordered_json out;
  out["href"] = url.href();
  out["origin"] = url.origin();
  out["protocol"] = url.protocol();
  out["username"] = url.username;
  out["password"] = url.password;
  out["host"] = url.host_serialized();
  out["hostname"] = url.hostname();
  out["port"] = url.port_string();
  out["pathname"] = url.pathname();
  out["search"] = url.search();
  out["hash"] = url.hash();
  std::puts(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}
