#include "webshell/window/own_hosts.h"

#include <algorithm>
#include <optional>

#include "webshell/url/host.h"
#include "webshell/url/url.h"

namespace webshell::detail {

namespace {

std::string_view without_final_dot(std::string_view host) {
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  return host;
}

// IPv6 hosts serialize in brackets and IPv4 ones as digits and dots (a domain whose last label is
// a number is read as IPv4 or not at all): neither has hosts under it.
bool is_address(std::string_view host) {
  return host.starts_with('[') || std::all_of(host.begin(), host.end(), [](char c) {
           return c == '.' || (c >= '0' && c <= '9');
         });
}

std::optional<std::string> read_host(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto host = url::host_parser(text, url::HostKind::Special);
  if (!host.ok() || host->empty()) return std::nullopt;
  return std::string(without_final_dot(*host));
}

}  // namespace

OwnHosts::OwnHosts(const std::vector<std::string>& patterns) {
  for (std::string_view pattern : patterns) {
    bool wildcard = pattern.starts_with("*.");
    if (wildcard) pattern.remove_prefix(2);
    auto host = read_host(pattern);
    if (!host) continue;
    if (!wildcard) {
      m_names.push_back(std::move(*host));
    } else if (!is_address(*host)) {
      m_suffixes.push_back("." + *host);
    }
  }
}

bool OwnHosts::contains_host(std::string_view host) const {
  host = without_final_dot(host);
  if (host.empty()) return false;
  if (std::find(m_names.begin(), m_names.end(), host) != m_names.end()) return true;
  if (is_address(host)) return false;
  return std::any_of(m_suffixes.begin(), m_suffixes.end(), [&](const std::string& suffix) {
    return host.size() > suffix.size() && host.ends_with(suffix);
  });
}

bool OwnHosts::contains_address(std::string_view address) const {
  auto url = url::parse(address);
  return url.ok() && url->host && contains_host(*url->host);
}

}  // namespace webshell::detail
