#pragma once

// The application's own hosts: the names its pages are served from. A link the user follows to
// any other host leaves the application (see outside_links.h).

#include <string>
#include <string_view>
#include <vector>

namespace webshell::detail {

class OwnHosts {
 public:
  // Each pattern is a host name ("app.example.com"), matched exactly, or "*." and a domain
  // ("*.example.com"), matched by every host under the domain but not by the domain itself, as
  // the access rule's host patterns read it. Patterns are read as the URL parser reads hosts
  // (case, international names); ones it cannot read match nothing.
  explicit OwnHosts(const std::vector<std::string>& patterns);

  // `host` as the URL parser serializes it (a URL's `host` field). One final dot, which names
  // the same host, is not part of the comparison; ports are no part of a host.
  bool contains_host(std::string_view host) const;
  // True when `address` is a URL whose host is one of the own hosts.
  bool contains_address(std::string_view address) const;

 private:
  std::vector<std::string> m_names;
  // The domains of the "*." patterns, each with a leading dot.
  std::vector<std::string> m_suffixes;
};

}  // namespace webshell::detail
