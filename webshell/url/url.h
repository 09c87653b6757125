#pragma once

// URL records and the basic URL parser of the WHATWG URL Standard.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webshell/core/result.h"

namespace webshell::url {

struct Url {
  std::string scheme;
  std::string username;
  std::string password;
  // Serialized: a domain, "[...]" for IPv6, dotted IPv4, or an opaque host.
  std::optional<std::string> host;
  // Absent for the scheme's default port.
  std::optional<uint16_t> port;
  // A URL has either a list of path segments or, when `opaque_path` is set,
  // one opaque path (as "mailto:" and "data:" URLs do); `path` is then empty.
  std::vector<std::string> path;
  std::optional<std::string> opaque_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;
  bool has_opaque_path() const { return opaque_path.has_value(); }
  bool includes_credentials() const { return !username.empty() || !password.empty(); }

  std::string href() const;
  std::string origin() const;
  std::string protocol() const;
  // The "host" getter: hostname, and ":port" when a port is set.
  std::string host_serialized() const;
  std::string hostname() const;
  std::string port_string() const;
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;
};

// Parses `input` against `base`; the error text is the name of the validation
// error that made parsing fail, for example "missing-scheme-non-relative-URL".
webshell::Result<Url> parse(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme; none for "file" and other schemes.
std::optional<uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// Runs only the path part of the parser on `input`, as if it followed the host
// of a URL with the given kind of scheme, and returns the serialized path.
// URL patterns canonicalise their pathname text with it.
std::string canonicalize_path(std::string_view input, bool special);

}  // namespace webshell::url
