#pragma once
#include <string_view>
#include "webshell/result.h"
#include "webshell/url/url.h"
namespace webshell::url {
class UrlPattern {
 public:
  static webshell::Result<UrlPattern> compile(std::string_view) { return UrlPattern(); }
  bool test(std::string_view) const { return true; }
};
}  // namespace webshell::url
