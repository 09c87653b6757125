// URL patterns as the access grant reads them: scheme and host constrained,
// the rest open unless written.

#include "webshell/url/url_pattern.h"

#include <gtest/gtest.h>

namespace {

using webshell::url::UrlPattern;

struct MatchRow {
  std::string pattern;
  std::string input;
  bool matches;
};

TEST(UrlPattern, MatchesAsTheGrantReadsIt) {
  const MatchRow rows[] = {
      // The application host, exactly.
      {"https://app.velto.io", "https://app.velto.io/app/wallet?standalone=1", true},
      {"https://app.velto.io", "https://app.velto.io:8443/x?y#z", true},
      {"https://app.velto.io", "https://APP.Velto.IO/", true},
      {"https://app.velto.io", "https://user:secret@app.velto.io/", true},
      {"https://app.velto.io", "http://app.velto.io/", false},
      {"https://app.velto.io", "https://app.velto.io.evil.example/", false},
      {"https://app.velto.io", "https://evil.example/?https://app.velto.io", false},
      {"https://app.velto.io", "https://evil.example/#app.velto.io", false},
      {"https://app.velto.io", "https://app.velto.io@evil.example/", false},
      {"https://app.velto.io", "https://xapp.velto.io/", false},
      {"https://app.velto.io", "wss://app.velto.io/", false},
      // Any host under the platform domain, never the domain itself.
      {"https://*.velto.io", "https://a.velto.io/", true},
      {"https://*.velto.io", "https://a.b.velto.io:8443/x?y#z", true},
      {"https://*.velto.io", "https://velto.io/", false},
      {"https://*.velto.io", "https://evilvelto.io/", false},
      {"https://*.velto.io", "https://a.velto.io.evil.example/", false},
      {"https://*.velto.io", "http://a.velto.io/", false},
      {"https://*.velto.io", "https://a.velto.io%2eevil.example/", false},
      // Development addresses are covered by neither pattern.
      {"https://app.velto.io", "http://localhost:5173/", false},
      {"https://*.velto.io", "http://127.0.0.1:8080/", false},
      // Hostname literals are canonicalised as URL hosts are.
      {"https://*.Example.com", "https://a.b.example.com:8443/x?y#z", true},
      {"https://*.Example.com", "https://example.com/", false},
      {"https://*.Example.com", "https://evilexample.com/", false},
      {"https://*.Example.com", "http://a.example.com/", false},
      {"https://*.B\xC3\xBC"
       "cher.de",
       "https://shop.xn--bcher-kva.de/", true},
      {"https://*.b\xC3\xBC"
       "cher.de",
       "https://shop.b\xC3\xBC"
       "cher.de/",
       true},
      {"https://0x7f.1", "https://127.0.0.1/", true},
      {"HTTPS://app.velto.io", "https://app.velto.io/", true},
      // Written ports, paths, searches and hashes do constrain.
      {"https://a.example:8443", "https://a.example:8443/", true},
      {"https://a.example:8443", "https://a.example/", false},
      {"https://a.example:443", "https://a.example/", true},
      {"https://a.example:443", "https://a.example:8443/", false},
      {"https://a.example:8*", "https://a.example:8443/", true},
      {"https://a.example:8*", "https://a.example:9443/", false},
      {"https://a.example/", "https://a.example/any/path?q#h", true},
      {"https://a.example/app/*", "https://a.example/app/x/y", true},
      {"https://a.example/app/*", "https://a.example/app", false},
      {"https://a.example/app/*", "https://a.example/other", false},
      {"https://a.example/app", "https://a.example/app", true},
      {"https://a.example/app", "https://a.example/app/", false},
      {"https://a.example/a b", "https://a.example/a%20b", true},
      {"https://a.example/*.html", "https://a.example/x/y.html", true},
      {"https://a.example/*.html", "https://a.example/x/y.htm", false},
      {"https://a.example/*./x", "https://a.example/a./x", true},
      {"https://a.example/*./x", "https://a.example/a/x", false},
      {"https://a.example?standalone=1", "https://a.example/anything?standalone=1", true},
      {"https://a.example?standalone=1", "https://a.example/?standalone=2", false},
      {"https://a.example/#top", "https://a.example/?q#top", true},
      {"https://a.example/#top", "https://a.example/?q#bottom", false},
      {"https://*", "https://anything.example/", true},
      {"*://a.example", "ftp://a.example/", true},
      {"https://a*b*c.example", "https://abc.example/", true},
      {"https://a*b*c.example", "https://axxbyyc.example/", true},
      {"https://a*b*c.example", "https://acb.example/", false},
      {"sc://Host", "sc://Host/", true},
      {"sc://Host", "sc://host/", false},
      // An input that is no URL matches nothing.
      {"https://*", "not a url", false},
      {"https://*", "", false},
  };
  for (const MatchRow& row : rows) {
    webshell::Result<UrlPattern> pattern = UrlPattern::compile(row.pattern);
    ASSERT_TRUE(pattern.ok()) << row.pattern << ": " << pattern.error();
    EXPECT_EQ(pattern->test(row.input), row.matches) << row.pattern << " on " << row.input;
  }
}

TEST(UrlPattern, TestsAParsedUrl) {
  const UrlPattern pattern = UrlPattern::compile("https://*.velto.io").value();
  EXPECT_TRUE(pattern.test(webshell::url::parse("https://a.velto.io/x").value()));
  EXPECT_FALSE(pattern.test(webshell::url::parse("https://velto.io/x").value()));
}

struct RefusalRow {
  std::string pattern;
  std::string error_start;
};

TEST(UrlPattern, RefusesWhatItDoesNotImplement) {
  const RefusalRow rows[] = {
      {"https://:sub.velto.io", "unsupported URL pattern syntax: named groups"},
      {"https://app.velto.io/:id", "unsupported URL pattern syntax: named groups"},
      {"https://(app|www).velto.io", "unsupported URL pattern syntax: regular expression groups"},
      {"https://app.velto.io/(.*)", "unsupported URL pattern syntax: regular expression groups"},
      {"https://{app.}?velto.io", "unsupported URL pattern syntax: groups in braces"},
      {"http{s}://app.velto.io", "unsupported URL pattern syntax: groups in braces"},
      {"https://*?.velto.io", "unsupported URL pattern syntax: the modifier \"?\""},
      {"https://app.velto.io/*?", "unsupported URL pattern syntax: the modifier \"?\""},
      {"https://app.velto.io/x/*+", "unsupported URL pattern syntax: the modifier \"+\""},
      {"git+ssh://host", "unsupported URL pattern syntax: the modifier \"+\""},
      {"https://app.velto.io/?a?b", "unsupported URL pattern syntax: the modifier \"?\""},
      {"https://app.velto.io/#a?b", "unsupported URL pattern syntax: the modifier \"?\""},
      {"https://app.velto.io/a:1", "unsupported URL pattern syntax: \":\" inside a component"},
      {"https://app.velto.io/\\*", "unsupported URL pattern syntax: escapes"},
      {"https://user@app.velto.io", "unsupported URL pattern syntax: user name and password"},
      {"https://[\\:\\:1]", "unsupported URL pattern syntax: escapes"},
      {"https://[::1]", "unsupported URL pattern syntax: IPv6 address hostnames"},
      {"https://a.example/*/../x", "unsupported URL pattern syntax: \".\" or \"..\" segments"},
      {"https://a.example/..*", "unsupported URL pattern syntax: \".\" or \"..\" segments"},
      // Found by fuzzing: a dot segment at the end of a piece between wildcards.
      {"http://a.example/f*o/%2e.*x", "unsupported URL pattern syntax: \".\" or \"..\" segments"},
      {"app.velto.io", "a URL pattern must begin with a scheme"},
      {"://app.velto.io", "a URL pattern must begin with a scheme"},
      {"/app/wallet", "a URL pattern must begin with a scheme"},
      {"ht/tp://app.velto.io", "invalid scheme in URL pattern"},
      {"1http://app.velto.io", "invalid scheme in URL pattern"},
      {"https://a b.example",
       "invalid hostname in URL pattern: \"a b.example\" (domain-invalid-code-point)"},
      {"https://a.example:99999", "invalid port in URL pattern"},
      {"https://a.example:8x", "invalid port in URL pattern"},
  };
  for (const RefusalRow& row : rows) {
    webshell::Result<UrlPattern> pattern = UrlPattern::compile(row.pattern);
    ASSERT_FALSE(pattern.ok()) << row.pattern << " was accepted";
    EXPECT_TRUE(pattern.error().starts_with(row.error_start))
        << row.pattern << ": " << pattern.error();
  }
}

TEST(UrlPattern, ComponentsOfTheGrantReading) {
  const UrlPattern pattern = UrlPattern::compile("https://*.Velto.io").value();
  EXPECT_EQ(pattern.protocol(), "https");
  EXPECT_EQ(pattern.username(), "*");
  EXPECT_EQ(pattern.password(), "*");
  EXPECT_EQ(pattern.hostname(), "*.velto.io");
  EXPECT_EQ(pattern.port(), "*");
  EXPECT_EQ(pattern.pathname(), "*");
  EXPECT_EQ(pattern.search(), "*");
  EXPECT_EQ(pattern.hash(), "*");
}

TEST(UrlPattern, ConstructorStringSplitsAsTheStandardDoes) {
  auto init = webshell::url::parse_constructor_string("https://a.example#h").value();
  EXPECT_EQ(init.protocol, "https");
  EXPECT_EQ(init.hostname, "a.example");
  EXPECT_EQ(init.port, "");
  EXPECT_EQ(init.pathname, "/");
  EXPECT_EQ(init.search, "");
  EXPECT_EQ(init.hash, "h");
  EXPECT_FALSE(init.username.has_value());

  init = webshell::url::parse_constructor_string("sc://a.example:1?q").value();
  EXPECT_EQ(init.port, "1");
  EXPECT_EQ(init.pathname, "");
  EXPECT_EQ(init.search, "q");
  EXPECT_FALSE(init.hash.has_value());

  init = webshell::url::parse_constructor_string("HTTPS://a.example?q").value();
  EXPECT_EQ(init.pathname, "/");

  init = webshell::url::parse_constructor_string("https://a.example").value();
  EXPECT_FALSE(init.pathname.has_value());
  // The standard's reading of the same string: default port only.
  const UrlPattern strict = UrlPattern::compile(init).value();
  EXPECT_TRUE(strict.test("https://a.example:443/x"));
  EXPECT_FALSE(strict.test("https://a.example:8443/x"));
}

}  // namespace
