#pragma once

// URL patterns written as a constructor string: a scheme, "://", a hostname
// and optionally a port, pathname, search and hash, each component literal
// text with "*" wildcards. Pattern syntax beyond that (named groups, regular
// expression groups, braces, modifiers, escapes, user name and password) is
// refused with an error instead of being read some other way.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webshell/core/result.h"
#include "webshell/url/url.h"

namespace webshell::url {

// The component pattern texts of a pattern; an absent one was not given.
struct UrlPatternInit {
  std::optional<std::string> protocol;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> hostname;
  std::optional<std::string> port;
  std::optional<std::string> pathname;
  std::optional<std::string> search;
  std::optional<std::string> hash;
};

// Splits a constructor string into its components as the URL Pattern
// standard does: a hostname without a port gives the port "", and a search or
// hash right after the authority gives the pathname "/" (special schemes) or
// "", and a hash gives the search "". Components after the last one written
// stay absent. Errors name the unsupported syntax.
webshell::Result<UrlPatternInit> parse_constructor_string(std::string_view input);

class UrlPattern {
 public:
  // The reading that access rules use: components the string leaves out match
  // anything, and so do an empty or "/" pathname, an empty search, an empty
  // hash and an empty port. "https://*.example.com" thus constrains the scheme
  // and host only.
  static webshell::Result<UrlPattern> compile(std::string_view constructor_string);

  // Compiles components as given; an absent component matches anything.
  // Literal text is canonicalised as the URL parser canonicalises that
  // component (hostnames lower-cased and converted to ASCII, and so on).
  static webshell::Result<UrlPattern> compile(const UrlPatternInit& init);

  bool test(const Url& url) const;
  // False when `input` is not a valid absolute URL.
  bool test(std::string_view input) const;

  // The canonical pattern text of each component, "*" for any.
  std::string protocol() const { return m_protocol.text(); }
  std::string username() const { return m_username.text(); }
  std::string password() const { return m_password.text(); }
  std::string hostname() const { return m_hostname.text(); }
  std::string port() const { return m_port.text(); }
  std::string pathname() const { return m_pathname.text(); }
  std::string search() const { return m_search.text(); }
  std::string hash() const { return m_hash.text(); }

 private:
  // Only compile() makes patterns: a default one would match everything.
  UrlPattern() = default;

  // Literal pieces with a wildcard between each two: "*.a.b" is {"", ".a.b"}.
  class Component {
   public:
    Component() : m_pieces{"", ""} {}
    explicit Component(std::vector<std::string> pieces) : m_pieces(std::move(pieces)) {}
    bool matches(std::string_view value) const;
    std::string text() const;
    bool has_wildcard() const { return m_pieces.size() > 1; }

   private:
    std::vector<std::string> m_pieces;
  };

  Component m_protocol, m_username, m_password, m_hostname, m_port, m_pathname, m_search, m_hash;
};

}  // namespace webshell::url
