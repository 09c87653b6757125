#include "webshell/url/url_pattern.h"

#include <array>

#include "webshell/url/host.h"
#include "webshell/url/percent_encoding.h"

namespace webshell::url {

namespace {

constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ftp",   "file", "http",
                                                             "https", "ws",   "wss"};

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// What may start a group name after ':'; anything non-ASCII counts, as
// identifiers allow most letters.
bool is_name_start(char c) {
  return is_ascii_alpha(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

webshell::Error unsupported(std::string_view what) {
  return webshell::make_error("unsupported URL pattern syntax: " + std::string(what));
}

// Refuses the pattern syntax that this matcher does not implement, so that no
// pattern is silently read as something other than what it says.
webshell::Result<void> check_supported_syntax(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '(' || c == ')') return unsupported("regular expression groups");
    if (c == '{' || c == '}') return unsupported("groups in braces");
    if (c == '\\') return unsupported("escapes");
    if (c == '+') return unsupported("the modifier \"+\"");
    if (c == '*' && next == '?') return unsupported("the modifier \"?\"");
    if (c == ':' && is_name_start(next)) return unsupported("named groups");
  }
  return {};
}

// A component's own text must not hold the characters that the standard's
// syntax gives a meaning inside a component.
webshell::Result<void> check_component_syntax(std::string_view text) {
  TRY(check_supported_syntax(text));
  for (char c : text) {
    if (c == '?') return unsupported("the modifier \"?\"");
    if (c == ':') return unsupported("\":\" inside a component");
  }
  return {};
}

std::vector<std::string> split_on_wildcards(std::string_view text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t star = text.find('*', start);
    if (star == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, star - start));
    start = star + 1;
  }
}

bool glob_matches(const std::vector<std::string>& pieces, std::string_view value) {
  if (pieces.size() == 1) return value == pieces[0];
  const std::string& first = pieces.front();
  const std::string& last = pieces.back();
  if (value.size() < first.size() + last.size()) return false;
  if (!value.starts_with(first) || !value.ends_with(last)) return false;
  // Between the fixed ends, each middle piece is taken at its leftmost place:
  // with wildcards only, an earlier place never rules out a match.
  size_t position = first.size();
  const size_t end = value.size() - last.size();
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    const size_t found = value.substr(position, end - position).find(pieces[i]);
    if (found == std::string_view::npos) return false;
    position += found + pieces[i].size();
  }
  return true;
}

// Whether the protocol component matches a special scheme; decides how the
// hostname and pathname are canonicalised, as for URLs of that scheme.
bool matches_special_scheme(const std::vector<std::string>& protocol_pieces) {
  for (std::string_view scheme : kSpecialSchemes) {
    if (glob_matches(protocol_pieces, scheme)) return true;
  }
  return false;
}

bool is_dot_segment(std::string_view segment) {
  std::string lower;
  for (char c : segment) lower += ascii_lower(c);
  return lower == "." || lower == ".." || lower == "%2e" || lower == ".%2e" || lower == "%2e." ||
         lower == "%2e%2e";
}

webshell::Result<std::string> canonicalize_protocol_piece(const std::string& piece) {
  std::string output;
  for (char c : piece) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '.' && c != '-') {
      return webshell::make_error("invalid scheme in URL pattern: \"" + piece + "\"");
    }
    output += ascii_lower(c);
  }
  if (!output.empty() && !is_ascii_alpha(output[0])) {
    return webshell::make_error("invalid scheme in URL pattern: \"" + piece + "\"");
  }
  return output;
}

webshell::Result<std::string> canonicalize_port_piece(const std::string& piece,
                                                      const std::optional<std::string>& scheme) {
  if (piece.empty()) return piece;
  uint32_t port = 0;
  for (char c : piece) {
    if (!is_ascii_digit(c))
      return webshell::make_error("invalid port in URL pattern: \"" + piece + "\"");
    port = port * 10 + static_cast<uint32_t>(c - '0');
    if (port > 65535) return webshell::make_error("invalid port in URL pattern: \"" + piece + "\"");
  }
  if (scheme && default_port(*scheme) == port) return std::string();
  return std::to_string(port);
}

std::string canonicalize_pathname_piece(const std::string& piece) {
  if (piece.empty()) return piece;
  // A piece that follows a wildcard does not start a path; a dummy first
  // segment lets the path parser treat it as the middle of one.
  const bool leading_slash = piece[0] == '/';
  const std::string path = canonicalize_path(leading_slash ? piece : "/-" + piece, false);
  if (leading_slash) return path;
  return path.size() >= 2 ? path.substr(2) : std::string();
}

}  // namespace

webshell::Result<UrlPatternInit> parse_constructor_string(std::string_view input) {
  TRY(check_supported_syntax(input));
  const size_t scheme_end = input.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return webshell::make_error("a URL pattern must begin with a scheme followed by \"://\"");
  }
  UrlPatternInit init;
  init.protocol = std::string(input.substr(0, scheme_end));
  for (char c : *init.protocol) {
    if (c == '/' || c == '?' || c == '#' || c == ':' || c == '@') {
      return webshell::make_error("invalid scheme in URL pattern: \"" + *init.protocol + "\"");
    }
  }

  std::string_view rest = input.substr(scheme_end + 3);
  const size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  if (authority.find('@') != std::string_view::npos) return unsupported("user name and password");
  if (authority.find_first_of("[]") != std::string_view::npos)
    return unsupported("IPv6 address hostnames");
  const size_t colon = authority.find(':');
  init.hostname = std::string(authority.substr(0, colon));
  // A hostname written without a port means the default port, as in the
  // standard; UrlPattern::compile(string) widens that to any port.
  init.port =
      colon == std::string_view::npos ? std::string() : std::string(authority.substr(colon + 1));

  std::string lower_protocol = *init.protocol;
  for (char& c : lower_protocol) c = ascii_lower(c);
  const bool special = matches_special_scheme(split_on_wildcards(lower_protocol));
  const std::string skipped_pathname = special ? "/" : "";
  rest = rest.substr(authority_end);
  if (rest.starts_with('/')) {
    const size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
    init.pathname = std::string(rest.substr(0, path_end));
    rest = rest.substr(path_end);
  }
  if (rest.starts_with('?')) {
    if (!init.pathname) init.pathname = skipped_pathname;
    const size_t search_end = std::min(rest.find('#'), rest.size());
    init.search = std::string(rest.substr(1, search_end - 1));
    rest = rest.substr(search_end);
  }
  if (rest.starts_with('#')) {
    if (!init.pathname) init.pathname = skipped_pathname;
    if (!init.search) init.search = std::string();
    init.hash = std::string(rest.substr(1));
  }
  return init;
}

webshell::Result<UrlPattern> UrlPattern::compile(std::string_view constructor_string) {
  UrlPatternInit init = TRY(parse_constructor_string(constructor_string));
  // Made rather than assigned from "*": that assignment makes GCC 12 at -O3 warn of an
  // overlapping copy inside std::string that cannot happen (a false -Wrestrict).
  auto any_if_empty = [](std::optional<std::string>& component) {
    if (!component || component->empty()) component.emplace(1, '*');
  };
  if (init.pathname == "/") init.pathname = "*";
  any_if_empty(init.pathname);
  any_if_empty(init.search);
  any_if_empty(init.hash);
  any_if_empty(init.port);
  return compile(init);
}

webshell::Result<UrlPattern> UrlPattern::compile(const UrlPatternInit& init) {
  auto text_of = [](const std::optional<std::string>& component) -> std::string_view {
    return component ? std::string_view(*component) : std::string_view("*");
  };
  for (const auto* component : {&init.protocol, &init.username, &init.password, &init.hostname,
                                &init.port, &init.pathname, &init.search, &init.hash}) {
    TRY(check_component_syntax(text_of(*component)));
  }

  UrlPattern pattern;
  std::vector<std::string> protocol = split_on_wildcards(text_of(init.protocol));
  for (std::string& piece : protocol) piece = TRY(canonicalize_protocol_piece(piece));
  // Default ports and opaque hosts depend on the scheme; a scheme with
  // wildcards is treated as special, the common case.
  std::optional<std::string> literal_scheme;
  if (protocol.size() == 1) literal_scheme = protocol[0];
  const bool special = matches_special_scheme(protocol);
  pattern.m_protocol = Component(std::move(protocol));

  std::vector<std::string> username = split_on_wildcards(text_of(init.username));
  for (std::string& piece : username) piece = percent_encode(piece, PercentEncodeSet::Userinfo);
  pattern.m_username = Component(std::move(username));
  std::vector<std::string> password = split_on_wildcards(text_of(init.password));
  for (std::string& piece : password) piece = percent_encode(piece, PercentEncodeSet::Userinfo);
  pattern.m_password = Component(std::move(password));

  const HostKind host_kind = (literal_scheme && !is_special_scheme(*literal_scheme))
                                 ? HostKind::Opaque
                                 : HostKind::Special;
  std::vector<std::string> hostname = split_on_wildcards(text_of(init.hostname));
  for (std::string& piece : hostname) {
    if (piece.empty()) continue;
    webshell::Result<std::string> host = host_parser(piece, host_kind);
    if (!host.ok()) {
      return webshell::make_error("invalid hostname in URL pattern: \"" + piece + "\" (" +
                                  host.error() + ")");
    }
    piece = std::move(host).value();
  }
  pattern.m_hostname = Component(std::move(hostname));

  std::vector<std::string> port = split_on_wildcards(text_of(init.port));
  for (std::string& piece : port) piece = TRY(canonicalize_port_piece(piece, literal_scheme));
  pattern.m_port = Component(std::move(port));

  const std::string_view pathname_text = text_of(init.pathname);
  std::vector<std::string> pathname = split_on_wildcards(pathname_text);
  if (special && pathname.size() > 1) {
    // Next to a wildcard, "." and ".." cannot be resolved the way a URL's
    // path resolves them, so such patterns are refused rather than guessed
    // at. The first segment of a piece after a wildcard continues the
    // wildcard's segment and so is no dot segment of its own.
    for (size_t i = 0; i < pathname.size(); ++i) {
      const std::string_view piece = pathname[i];
      size_t start = 0;
      for (size_t segment = 0;; ++segment) {
        const size_t slash = std::min(piece.find('/', start), piece.size());
        if ((i == 0 || segment > 0) && is_dot_segment(piece.substr(start, slash - start))) {
          return unsupported("\".\" or \"..\" segments in a pathname with wildcards");
        }
        if (slash == piece.size()) break;
        start = slash + 1;
      }
    }
  }
  for (std::string& piece : pathname) {
    piece = special ? canonicalize_pathname_piece(piece)
                    : percent_encode(piece, PercentEncodeSet::C0Control);
  }
  pattern.m_pathname = Component(std::move(pathname));

  std::vector<std::string> search = split_on_wildcards(text_of(init.search));
  for (std::string& piece : search) piece = percent_encode(piece, PercentEncodeSet::Query);
  pattern.m_search = Component(std::move(search));
  std::vector<std::string> hash = split_on_wildcards(text_of(init.hash));
  for (std::string& piece : hash) piece = percent_encode(piece, PercentEncodeSet::Fragment);
  pattern.m_hash = Component(std::move(hash));
  return pattern;
}

bool UrlPattern::Component::matches(std::string_view value) const {
  return glob_matches(m_pieces, value);
}

std::string UrlPattern::Component::text() const {
  std::string output;
  for (size_t i = 0; i < m_pieces.size(); ++i) {
    if (i) output += '*';
    output += m_pieces[i];
  }
  return output;
}

bool UrlPattern::test(const Url& url) const {
  return m_protocol.matches(url.scheme) && m_username.matches(url.username) &&
         m_password.matches(url.password) && m_hostname.matches(url.hostname()) &&
         m_port.matches(url.port_string()) && m_pathname.matches(url.pathname()) &&
         m_search.matches(url.query.value_or("")) && m_hash.matches(url.fragment.value_or(""));
}

bool UrlPattern::test(std::string_view input) const {
  webshell::Result<Url> url = parse(input);
  return url.ok() && test(url.value());
}

}  // namespace webshell::url
