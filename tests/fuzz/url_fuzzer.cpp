// libFuzzer entry for the URL parser and the URL pattern compiler. The input
// is "INPUT" or "INPUT\nBASE". Any address that parses must serialise to an
// address that parses back to itself, and a special URL's host must be plain
// ASCII without forbidden code points.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "webshell/url/host.h"
#include "webshell/url/url.h"
#include "webshell/url/url_pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t newline = text.find('\n');
  const std::string_view input = text.substr(0, newline);

  std::optional<webshell::url::Url> base;
  if (newline != std::string_view::npos) {
    webshell::Result<webshell::url::Url> parsed_base =
        webshell::url::parse(text.substr(newline + 1));
    if (parsed_base.ok()) base = std::move(parsed_base).value();
  }
  webshell::Result<webshell::url::Url> url = webshell::url::parse(input, base ? &*base : nullptr);
  if (url.ok()) {
    const std::string href = url->href();
    webshell::Result<webshell::url::Url> again = webshell::url::parse(href);
    if (!again.ok() || again->href() != href) std::abort();
    if (url->is_special() && url->host && !url->host->starts_with('[')) {
      for (char c : *url->host) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || webshell::url::is_forbidden_domain_code_point(byte)) std::abort();
      }
    }
    (void)url->origin();
  }
  webshell::Result<webshell::url::UrlPattern> pattern = webshell::url::UrlPattern::compile(input);
  if (pattern.ok() && url.ok()) (void)pattern->test(url.value());
  return 0;
}
