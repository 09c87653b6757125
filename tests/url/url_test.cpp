// The parser's own cases: the failure names that the set-up step reports, and
// normalisations that the shell relies on.

#include "webshell/url/url.h"

#include <gtest/gtest.h>

#include "wpt_data.h"

namespace {

using webshell::url::parse;
using webshell::url::Url;

std::string repeat(const std::string& text, size_t times) {
  std::string output;
  for (size_t i = 0; i < times; ++i) output += text;
  return output;
}

struct FailureRow {
  std::string input;
  std::string failure;
};

TEST(UrlParse, FailuresAreNamedAfterTheValidationError) {
  const FailureRow rows[] = {
      {"httpx", "missing-scheme-non-relative-URL"},
      {"", "missing-scheme-non-relative-URL"},
      {"//app.velto.io/", "missing-scheme-non-relative-URL"},
      {"https://", "host-missing"},
      {"https://user@/x", "host-missing"},
      {"https://:443/", "host-missing"},
      {"http://localhost:8a/", "port-invalid"},
      {"http://localhost:-1/", "port-invalid"},
      {"http://localhost:65536/", "port-out-of-range"},
      {"http://localhost:99999999999999999999/", "port-out-of-range"},
      {"https://exa mple.com/", "domain-invalid-code-point"},
      {"https://ex%00ample.com/", "domain-invalid-code-point"},
      {"https://\xC3\x9F%00evil.example/", "domain-invalid-code-point"},
      {"https://a%25b/", "domain-invalid-code-point"},
      {"https://\xC2\xAD/", "domain-to-ASCII"},
      {"https://\xFF/", "domain-to-ASCII"},
      {"https://\xE2\x80\x8D.example/", "domain-to-ASCII"},
      // Invalid Punycode beside a Unicode label, and the bidi rule, which
      // holds for every label of a name that has a right-to-left one.
      {"https://xn--a.\xC3\x9F/", "domain-to-ASCII"},
      {"https://\xD7\x90.1a/", "domain-to-ASCII"},
      {"https://1.2.3.4.5/", "IPv4-too-many-parts"},
      {"https://1.2.3.256/", "IPv4-out-of-range-part"},
      {"https://256.1.1/", "IPv4-out-of-range-part"},
      {"https://0x100000000/", "IPv4-out-of-range-part"},
      {"https://1.2.3.09/", "IPv4-non-numeric-part"},
      {"https://velto.1/", "IPv4-non-numeric-part"},
      {"https://[::1/", "IPv6-unclosed"},
      {"https://[:1]/", "IPv6-invalid-compression"},
      {"https://[1::2::3]/", "IPv6-multiple-compression"},
      {"https://[1:2:3:4:5:6:7:8:9]/", "IPv6-too-many-pieces"},
      {"https://[1:2:3]/", "IPv6-too-few-pieces"},
      {"https://[1::g]/", "IPv6-invalid-code-point"},
      {"https://[1:]/", "IPv6-invalid-code-point"},
      {"https://[::1.2.3]/", "IPv4-in-IPv6-too-few-parts"},
      {"https://[::1.2.3.256]/", "IPv4-in-IPv6-out-of-range-part"},
      {"https://[::1.2.3.04]/", "IPv4-in-IPv6-invalid-code-point"},
      {"https://[::.1.2.3]/", "IPv4-in-IPv6-invalid-code-point"},
      {"https://[1:2:3:4:5:6:7:1.2.3.4]/", "IPv4-in-IPv6-too-many-pieces"},
      {"sc://a b/", "host-invalid-code-point"},
      {"sc://a[b/", "host-invalid-code-point"},
  };
  for (const FailureRow& row : rows) {
    webshell::Result<Url> result = parse(row.input);
    ASSERT_FALSE(result.ok()) << url_test::printable(row.input) << " parsed as " << result->href();
    EXPECT_EQ(result.error(), row.failure) << url_test::printable(row.input);
  }
}

struct HrefRow {
  std::string input;
  std::string base;  // empty: no base
  std::string href;
};

TEST(UrlParse, Normalisation) {
  const HrefRow rows[] = {
      {"https://app.velto.io/app/wallet?standalone=1", "",
       "https://app.velto.io/app/wallet?standalone=1"},
      {"http://localhost:5173", "", "http://localhost:5173/"},
      {"http://127.0.0.1:8080/x", "", "http://127.0.0.1:8080/x"},
      {"HTTPS://APP.Velto.IO:443/a/./b/../c", "", "https://app.velto.io/a/c"},
      {"  https://app.velto.io/  ", "", "https://app.velto.io/"},
      {"\x01https://app.velto.io/\x1F", "", "https://app.velto.io/"},
      {"ht\ttp://a\n.b/c\rd", "", "http://a.b/cd"},
      {"https://a/%2e%2E/b/.%2e/c", "", "https://a/c"},
      {"https://a/b c\"<>`{}^|", "", "https://a/b%20c%22%3C%3E%60%7B%7D%5E|"},
      {"https://a/?q= \"'<>#f `", "", "https://a/?q=%20%22%27%3C%3E#f%20%60"},
      {"sc://a/?q='", "", "sc://a/?q='"},
      {"https://u:p@a/", "", "https://u:p@a/"},
      {"https://a@b@c/", "", "https://a%40b@c/"},
      {"https://:@a/", "", "https://a/"},
      {"http://0x7f.1/", "", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "", "http://127.0.0.1/"},
      {"http://2130706433/", "", "http://127.0.0.1/"},
      {"http://127.1./", "", "http://127.0.0.1/"},
      {"http://[0:0:0:0:0:ffff:7f00:1]/", "", "http://[::ffff:7f00:1]/"},
      {"http://[::127.0.0.1]/", "", "http://[::7f00:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "", "http://[1:0:0:2::3]/"},
      {"http://[1:0::]/", "", "http://[1::]/"},
      {"http://b\xC3\xBC"
       "cher.DE/",
       "", "http://xn--bcher-kva.de/"},
      {"http://B%C3%BCcher.de/", "", "http://xn--bcher-kva.de/"},
      {"http://a\xE3\x80\x82"
       "b/",
       "", "http://a.b/"},
      {"https://xn--/", "", "https://xn--/"},
      // UTS #46 as the URL Standard sets it up: symbols valid, no hyphen or
      // DNS length rules, the ideographic full stop a label separator.
      {"http://\xE2\x98\x83.net/", "", "http://xn--n3h.net/"},
      {"https://-\xC3\xA9-/", "", "https://xn-----bja/"},
      {"https://ab--\xC3\xA9/", "", "https://xn--ab---epa/"},
      {"https://\xC3\x89XAMPLE\xEF\xBC\x8E"
       "com/",
       "", "https://xn--xample-9ua.com/"},
      {"https://" + repeat("\xC3\xA9", 100) + "/", "", "https://xn--9c" + repeat("a", 100) + "/"},
      // More than the input's length: many short labels, each "xn--" longer.
      {"https://" + repeat("\xC3\xA9.", 40) + "example/", "",
       "https://" + repeat("xn--9ca.", 40) + "example/"},
      {"https://my_host.b\xC3\xBC"
       "cher.de/",
       "", "https://my_host.xn--bcher-kva.de/"},
      {"https://\xC3\x9F$.example/", "", "https://xn--$-pfa.example/"},
      {"https://-x.\xC3\x9F/", "", "https://-x.xn--zca/"},
      {"sc://\xC3\xBC/", "", "sc://%C3%BC/"},
      {"file:///C|/x", "", "file:///C:/x"},
      {"file://localhost/x", "", "file:///x"},
      {"file:c:\\x\\..\\y", "", "file:///c:/y"},
      {"file://C:/x", "", "file:///C:/x"},
      {"mailto:a@b c", "", "mailto:a@b c"},
      {"data:x ?q", "", "data:x%20?q"},
      {"web+x:/..//p", "", "web+x:/.//p"},
      {"../x", "https://a/b/c/d", "https://a/b/x"},
      {"//other.example", "https://a/b", "https://other.example/"},
      {"\\\\other.example\\x", "https://a/b", "https://other.example/x"},
      {"?q", "https://a/b#f", "https://a/b?q"},
      {"#f", "mailto:x", "mailto:x#f"},
      {"https:x", "https://a/b/c", "https://a/b/x"},
      {"/y", "file:///C:/x", "file:///C:/y"},
  };
  for (const HrefRow& row : rows) {
    std::optional<Url> base;
    if (!row.base.empty()) base = parse(row.base).value();
    webshell::Result<Url> result = parse(row.input, base ? &*base : nullptr);
    ASSERT_TRUE(result.ok()) << url_test::printable(row.input) << ": " << result.error();
    EXPECT_EQ(result->href(), row.href) << url_test::printable(row.input);
  }
}

struct GetterRow {
  std::string input;
  std::string origin, host, hostname, port, pathname, search, hash;
};

TEST(UrlParse, Getters) {
  const GetterRow rows[] = {
      {"https://app.velto.io:8443/x?y#z", "https://app.velto.io:8443", "app.velto.io:8443",
       "app.velto.io", "8443", "/x", "?y", "#z"},
      {"https://app.velto.io:443/?#", "https://app.velto.io", "app.velto.io", "app.velto.io", "",
       "/", "", ""},
      {"ws://a:80", "ws://a", "a", "a", "", "/", "", ""},
      {"http://[::1]:3000/", "http://[::1]:3000", "[::1]:3000", "[::1]", "3000", "/", "", ""},
      {"file:///etc/hosts", "null", "", "", "", "/etc/hosts", "", ""},
      {"blob:https://a.example/id", "https://a.example", "", "", "", "https://a.example/id", "",
       ""},
      {"blob:ftp://a.example/id", "null", "", "", "", "ftp://a.example/id", "", ""},
      {"sc://h:1/p", "null", "h:1", "h", "1", "/p", "", ""},
      {"velto:wallet", "null", "", "", "", "wallet", "", ""},
  };
  for (const GetterRow& row : rows) {
    webshell::Result<Url> result = parse(row.input);
    ASSERT_TRUE(result.ok()) << row.input << ": " << result.error();
    const Url& url = result.value();
    EXPECT_EQ(url.origin(), row.origin) << row.input;
    EXPECT_EQ(url.host_serialized(), row.host) << row.input;
    EXPECT_EQ(url.hostname(), row.hostname) << row.input;
    EXPECT_EQ(url.port_string(), row.port) << row.input;
    EXPECT_EQ(url.pathname(), row.pathname) << row.input;
    EXPECT_EQ(url.search(), row.search) << row.input;
    EXPECT_EQ(url.hash(), row.hash) << row.input;
  }
}

TEST(UrlParse, RecordFields) {
  const Url url = parse("HTTPS://u%20:p@App.Velto.IO:8443/a/b?q#f").value();
  EXPECT_EQ(url.scheme, "https");
  EXPECT_TRUE(url.is_special());
  EXPECT_EQ(url.username, "u%20");
  EXPECT_EQ(url.password, "p");
  EXPECT_EQ(url.host, "app.velto.io");
  EXPECT_EQ(url.port, 8443);
  EXPECT_EQ(url.path, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(url.has_opaque_path());
  EXPECT_EQ(url.query, "q");
  EXPECT_EQ(url.fragment, "f");

  const Url opaque = parse("mailto:someone@example.com").value();
  EXPECT_FALSE(opaque.is_special());
  EXPECT_TRUE(opaque.has_opaque_path());
  EXPECT_EQ(opaque.opaque_path, "someone@example.com");
  EXPECT_FALSE(opaque.host.has_value());
  EXPECT_FALSE(opaque.query.has_value());
}

}  // namespace
