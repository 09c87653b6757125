#include "webshell/url/url.h"

#include <string>

#include "webshell/url/host.h"
#include "webshell/url/percent_encoding.h"

namespace webshell::url {

namespace {

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_alphanumeric(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// ":" and the port, appended in place: building `":" + std::to_string(port)` first makes GCC 12
// at -O3 warn of an overlapping copy inside std::string that cannot happen (a false -Wrestrict).
void append_port(std::string& output, uint16_t port) {
  output += ':';
  output += std::to_string(port);
}

bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(text[0]) && text[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view text) {
  if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2))) return false;
  if (text.size() == 2) return true;
  const char third = text[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool is_single_dot_segment(std::string_view segment) {
  return segment == "." || equals_ignoring_case(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment) {
  return segment == ".." || equals_ignoring_case(segment, ".%2e") ||
         equals_ignoring_case(segment, "%2e.") || equals_ignoring_case(segment, "%2e%2e");
}

bool is_c0_control_or_space(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}
bool is_ascii_tab_or_newline(char c) {
  return c == '\t' || c == '\n' || c == '\r';
}

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// The basic URL parser. The only state override it supports is the path start
// state, which URL patterns use to canonicalise a pathname.
class BasicUrlParser {
 public:
  BasicUrlParser(std::string input, const Url* base, Url& url, std::optional<State> state_override)
      : m_input(std::move(input)), m_base(base), m_url(url), m_state_override(state_override) {}

  webshell::Result<void> run() {
    m_state = m_state_override.value_or(State::SchemeStart);
    const auto length = static_cast<std::ptrdiff_t>(m_input.size());
    for (m_pointer = 0;; ++m_pointer) {
      m_eof = m_pointer >= length;
      m_c = m_eof ? '\0' : m_input[static_cast<size_t>(m_pointer)];
      TRY(step());
      if (m_pointer >= length) break;
    }
    return {};
  }

 private:
  std::string_view remaining() const {
    const auto next = static_cast<size_t>(m_pointer + 1);
    return next < m_input.size() ? std::string_view(m_input).substr(next) : std::string_view();
  }
  std::string_view from_pointer() const {
    const auto at = static_cast<size_t>(m_pointer);
    return at < m_input.size() ? std::string_view(m_input).substr(at) : std::string_view();
  }
  bool is(char c) const { return !m_eof && m_c == c; }
  bool is_slash_or_special_backslash() const { return is('/') || (m_url.is_special() && is('\\')); }

  void shorten_path() {
    std::vector<std::string>& path = m_url.path;
    if (m_url.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0]))
      return;
    if (!path.empty()) path.pop_back();
  }

  void copy_base_authority() {
    m_url.username = m_base->username;
    m_url.password = m_base->password;
    m_url.host = m_base->host;
    m_url.port = m_base->port;
  }

  webshell::Result<void> step() {
    switch (m_state) {
      case State::SchemeStart:
        if (!m_eof && is_ascii_alpha(m_c)) {
          m_buffer += ascii_lower(m_c);
          m_state = State::Scheme;
        } else {
          m_state = State::NoScheme;
          --m_pointer;
        }
        return {};

      case State::Scheme:
        if (!m_eof && (is_ascii_alphanumeric(m_c) || m_c == '+' || m_c == '-' || m_c == '.')) {
          m_buffer += ascii_lower(m_c);
        } else if (is(':')) {
          m_url.scheme = std::move(m_buffer);
          m_buffer.clear();
          if (m_url.scheme == "file") {
            m_state = State::File;
          } else if (m_url.is_special() && m_base && m_base->scheme == m_url.scheme) {
            m_state = State::SpecialRelativeOrAuthority;
          } else if (m_url.is_special()) {
            m_state = State::SpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            m_state = State::PathOrAuthority;
            ++m_pointer;
          } else {
            m_url.opaque_path = std::string();
            m_state = State::OpaquePath;
          }
        } else {
          m_buffer.clear();
          m_state = State::NoScheme;
          m_pointer = -1;
        }
        return {};

      case State::NoScheme:
        if (!m_base || (m_base->has_opaque_path() && !is('#'))) {
          return webshell::make_error("missing-scheme-non-relative-URL");
        }
        if (m_base->has_opaque_path() && is('#')) {
          m_url.scheme = m_base->scheme;
          m_url.path = m_base->path;
          m_url.opaque_path = m_base->opaque_path;
          m_url.query = m_base->query;
          m_url.fragment = std::string();
          m_state = State::Fragment;
        } else if (m_base->scheme != "file") {
          m_state = State::Relative;
          --m_pointer;
        } else {
          m_state = State::File;
          --m_pointer;
        }
        return {};

      case State::SpecialRelativeOrAuthority:
        if (is('/') && remaining().starts_with('/')) {
          m_state = State::SpecialAuthorityIgnoreSlashes;
          ++m_pointer;
        } else {
          m_state = State::Relative;
          --m_pointer;
        }
        return {};

      case State::PathOrAuthority:
        if (is('/')) {
          m_state = State::Authority;
        } else {
          m_state = State::Path;
          --m_pointer;
        }
        return {};

      case State::Relative:
        m_url.scheme = m_base->scheme;
        if (is_slash_or_special_backslash()) {
          m_state = State::RelativeSlash;
        } else {
          copy_base_authority();
          m_url.path = m_base->path;
          m_url.query = m_base->query;
          if (is('?')) {
            m_url.query = std::string();
            m_state = State::Query;
          } else if (is('#')) {
            m_url.fragment = std::string();
            m_state = State::Fragment;
          } else if (!m_eof) {
            m_url.query.reset();
            shorten_path();
            m_state = State::Path;
            --m_pointer;
          }
        }
        return {};

      case State::RelativeSlash:
        if (m_url.is_special() && (is('/') || is('\\'))) {
          m_state = State::SpecialAuthorityIgnoreSlashes;
        } else if (is('/')) {
          m_state = State::Authority;
        } else {
          copy_base_authority();
          m_state = State::Path;
          --m_pointer;
        }
        return {};

      case State::SpecialAuthoritySlashes:
        m_state = State::SpecialAuthorityIgnoreSlashes;
        if (is('/') && remaining().starts_with('/')) {
          ++m_pointer;
        } else {
          --m_pointer;
        }
        return {};

      case State::SpecialAuthorityIgnoreSlashes:
        if (!is('/') && !is('\\')) {
          m_state = State::Authority;
          --m_pointer;
        }
        return {};

      case State::Authority:
        if (is('@')) {
          if (m_at_sign_seen) m_buffer.insert(0, "%40");
          m_at_sign_seen = true;
          for (char c : m_buffer) {
            if (c == ':' && !m_password_token_seen) {
              m_password_token_seen = true;
              continue;
            }
            std::string& target = m_password_token_seen ? m_url.password : m_url.username;
            percent_encode_append(target, std::string_view(&c, 1), PercentEncodeSet::Userinfo);
          }
          m_buffer.clear();
        } else if (m_eof || is('/') || is('?') || is('#') || (m_url.is_special() && is('\\'))) {
          if (m_at_sign_seen && m_buffer.empty()) return webshell::make_error("host-missing");
          m_pointer -= static_cast<std::ptrdiff_t>(m_buffer.size()) + 1;
          m_buffer.clear();
          m_state = State::Host;
        } else {
          m_buffer += m_c;
        }
        return {};

      case State::Host:
        if (is(':') && !m_inside_brackets) {
          if (m_buffer.empty()) return webshell::make_error("host-missing");
          m_url.host =
              TRY(host_parser(m_buffer, m_url.is_special() ? HostKind::Special : HostKind::Opaque));
          m_buffer.clear();
          m_state = State::Port;
        } else if (m_eof || is('/') || is('?') || is('#') || (m_url.is_special() && is('\\'))) {
          --m_pointer;
          if (m_url.is_special() && m_buffer.empty()) return webshell::make_error("host-missing");
          m_url.host =
              TRY(host_parser(m_buffer, m_url.is_special() ? HostKind::Special : HostKind::Opaque));
          m_buffer.clear();
          m_state = State::PathStart;
        } else {
          if (m_c == '[') m_inside_brackets = true;
          if (m_c == ']') m_inside_brackets = false;
          m_buffer += m_c;
        }
        return {};

      case State::Port:
        if (!m_eof && is_ascii_digit(m_c)) {
          m_buffer += m_c;
        } else if (m_eof || is('/') || is('?') || is('#') || (m_url.is_special() && is('\\'))) {
          if (!m_buffer.empty()) {
            uint32_t port = 0;
            for (char digit : m_buffer) {
              port = port * 10 + static_cast<uint32_t>(digit - '0');
              if (port > 65535) return webshell::make_error("port-out-of-range");
            }
            if (default_port(m_url.scheme) == port) {
              m_url.port.reset();
            } else {
              m_url.port = static_cast<uint16_t>(port);
            }
            m_buffer.clear();
          }
          m_state = State::PathStart;
          --m_pointer;
        } else {
          return webshell::make_error("port-invalid");
        }
        return {};

      case State::File:
        m_url.scheme = "file";
        m_url.host = std::string();
        if (is('/') || is('\\')) {
          m_state = State::FileSlash;
        } else if (m_base && m_base->scheme == "file") {
          m_url.host = m_base->host;
          m_url.path = m_base->path;
          m_url.query = m_base->query;
          if (is('?')) {
            m_url.query = std::string();
            m_state = State::Query;
          } else if (is('#')) {
            m_url.fragment = std::string();
            m_state = State::Fragment;
          } else if (!m_eof) {
            m_url.query.reset();
            if (!starts_with_windows_drive_letter(from_pointer())) {
              shorten_path();
            } else {
              m_url.path.clear();
            }
            m_state = State::Path;
            --m_pointer;
          }
        } else {
          m_state = State::Path;
          --m_pointer;
        }
        return {};

      case State::FileSlash:
        if (is('/') || is('\\')) {
          m_state = State::FileHost;
        } else {
          if (m_base && m_base->scheme == "file") {
            m_url.host = m_base->host;
            if (!starts_with_windows_drive_letter(from_pointer()) && !m_base->path.empty() &&
                is_normalized_windows_drive_letter(m_base->path[0])) {
              m_url.path.push_back(m_base->path[0]);
            }
          }
          m_state = State::Path;
          --m_pointer;
        }
        return {};

      case State::FileHost:
        if (m_eof || is('/') || is('\\') || is('?') || is('#')) {
          --m_pointer;
          if (is_windows_drive_letter(m_buffer)) {
            // The drive letter stays in the buffer and becomes the first path
            // segment, so "file://C:/x" reads as the path "/C:/x".
            m_state = State::Path;
          } else if (m_buffer.empty()) {
            m_url.host = std::string();
            m_state = State::PathStart;
          } else {
            std::string host = TRY(host_parser(m_buffer, HostKind::Special));
            if (host == "localhost") host.clear();
            m_url.host = std::move(host);
            m_buffer.clear();
            m_state = State::PathStart;
          }
        } else {
          m_buffer += m_c;
        }
        return {};

      case State::PathStart:
        if (m_url.is_special()) {
          m_state = State::Path;
          if (!is('/') && !is('\\')) --m_pointer;
        } else if (!m_state_override && is('?')) {
          m_url.query = std::string();
          m_state = State::Query;
        } else if (!m_state_override && is('#')) {
          m_url.fragment = std::string();
          m_state = State::Fragment;
        } else if (!m_eof) {
          m_state = State::Path;
          if (!is('/')) --m_pointer;
        } else if (m_state_override && !m_url.host) {
          m_url.path.emplace_back();
        }
        return {};

      case State::Path:
        if (m_eof || is_slash_or_special_backslash() ||
            (!m_state_override && (is('?') || is('#')))) {
          const bool ends_with_slash = is_slash_or_special_backslash();
          if (is_double_dot_segment(m_buffer)) {
            shorten_path();
            if (!ends_with_slash) m_url.path.emplace_back();
          } else if (is_single_dot_segment(m_buffer) && !ends_with_slash) {
            m_url.path.emplace_back();
          } else if (!is_single_dot_segment(m_buffer)) {
            if (m_url.scheme == "file" && m_url.path.empty() && is_windows_drive_letter(m_buffer)) {
              m_buffer[1] = ':';
            }
            m_url.path.push_back(m_buffer);
          }
          m_buffer.clear();
          if (is('?')) {
            m_url.query = std::string();
            m_state = State::Query;
          } else if (is('#')) {
            m_url.fragment = std::string();
            m_state = State::Fragment;
          }
        } else {
          percent_encode_append(m_buffer, std::string_view(&m_c, 1), PercentEncodeSet::Path);
        }
        return {};

      case State::OpaquePath:
        if (is('?')) {
          m_url.query = std::string();
          m_state = State::Query;
        } else if (is('#')) {
          m_url.fragment = std::string();
          m_state = State::Fragment;
        } else if (is(' ')) {
          // A space just before the query or fragment is encoded, so that the
          // path does not end in a space that a later step would trim.
          const std::string_view rest = remaining();
          if (rest.starts_with('?') || rest.starts_with('#')) {
            *m_url.opaque_path += "%20";
          } else {
            *m_url.opaque_path += ' ';
          }
        } else if (!m_eof) {
          percent_encode_append(*m_url.opaque_path, std::string_view(&m_c, 1),
                                PercentEncodeSet::C0Control);
        }
        return {};

      case State::Query:
        if (m_eof || is('#')) {
          percent_encode_append(
              *m_url.query, m_buffer,
              m_url.is_special() ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query);
          m_buffer.clear();
          if (is('#')) {
            m_url.fragment = std::string();
            m_state = State::Fragment;
          }
        } else {
          m_buffer += m_c;
        }
        return {};

      case State::Fragment:
        if (!m_eof)
          percent_encode_append(*m_url.fragment, std::string_view(&m_c, 1),
                                PercentEncodeSet::Fragment);
        return {};
    }
    return {};
  }

  std::string m_input;
  const Url* m_base;
  Url& m_url;
  std::optional<State> m_state_override;
  State m_state = State::SchemeStart;
  std::string m_buffer;
  bool m_at_sign_seen = false;
  bool m_inside_brackets = false;
  bool m_password_token_seen = false;
  std::ptrdiff_t m_pointer = 0;
  bool m_eof = false;
  char m_c = '\0';
};

std::string strip_and_clean(std::string_view input) {
  size_t begin = 0;
  size_t end = input.size();
  while (begin < end && is_c0_control_or_space(input[begin])) ++begin;
  while (end > begin && is_c0_control_or_space(input[end - 1])) --end;
  std::string cleaned;
  cleaned.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    if (!is_ascii_tab_or_newline(input[i])) cleaned += input[i];
  }
  // The parser works on bytes; making the text well-formed UTF-8 first gives
  // the same result as working on the code points of the decoded text.
  return utf8_decode_lossy(cleaned);
}

std::string serialize_path(const Url& url) {
  if (url.opaque_path) return *url.opaque_path;
  std::string output;
  for (const std::string& segment : url.path) {
    output += '/';
    output += segment;
  }
  return output;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const {
  return is_special_scheme(scheme);
}

std::string Url::href() const {
  std::string output = scheme + ":";
  if (host) {
    output += "//";
    if (includes_credentials()) {
      output += username;
      if (!password.empty()) output += ":" + password;
      output += '@';
    }
    output += *host;
    if (port) append_port(output, *port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Keeps "//" at the start of the path from reading as an authority.
    output += "/.";
  }
  output += serialize_path(*this);
  if (query) output += "?" + *query;
  if (fragment) output += "#" + *fragment;
  return output;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    webshell::Result<Url> inner = parse(pathname());
    if (inner.ok() && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
      scheme == "ftp") {
    std::string output = scheme + "://" + host.value_or("");
    if (port) append_port(output, *port);
    return output;
  }
  return "null";
}

std::string Url::protocol() const {
  return scheme + ":";
}

std::string Url::host_serialized() const {
  if (!host) return "";
  if (!port) return *host;
  return *host + ":" + std::to_string(*port);
}

std::string Url::hostname() const {
  return host.value_or("");
}

std::string Url::port_string() const {
  return port ? std::to_string(*port) : "";
}

std::string Url::pathname() const {
  return serialize_path(*this);
}

std::string Url::search() const {
  return (!query || query->empty()) ? "" : "?" + *query;
}

std::string Url::hash() const {
  return (!fragment || fragment->empty()) ? "" : "#" + *fragment;
}

webshell::Result<Url> parse(std::string_view input, const Url* base) {
  Url url;
  BasicUrlParser parser(strip_and_clean(input), base, url, std::nullopt);
  TRY(parser.run());
  return url;
}

std::string canonicalize_path(std::string_view input, bool special) {
  Url url;
  if (special) url.scheme = "https";
  BasicUrlParser parser(utf8_decode_lossy(input), nullptr, url, State::PathStart);
  (void)parser.run();
  return serialize_path(url);
}

}  // namespace webshell::url
