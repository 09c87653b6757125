#include "webshell/window/own_hosts.h"

#include <gtest/gtest.h>

namespace {

using webshell::detail::OwnHosts;

// As the application names its own: its host, and every host under the platform's domain.
const OwnHosts kOwn({"app.example.test", "*.example.test"});

TEST(OwnHosts, AddressesInAndOutOfTheApplication) {
  struct Row {
    const char* address;
    bool own;
  };
  const Row rows[] = {
      {"https://app.example.test/start", true},
      {"https://wallet.example.test/", true},
      {"https://a.b.example.test/deep", true},
      // The domain itself is not under itself.
      {"https://example.test/", false},
      // Names that only end in the same letters.
      {"https://evilexample.test/", false},
      {"https://app.example.test.evil.test/", false},
      {"https://example.test.evil.test/", false},
      {"https://app-example.test/", false},
      {"https://other.test/", false},
      // As the parser reads hosts: case, international names, one final dot.
      {"https://APP.Example.TEST/", true},
      {"https://Wallet.EXAMPLE.test/", true},
      {"https://app.example.test./", true},
      {"https://wallet.example.test./", true},
      {"https://app.example.test../", false},
      {"https://\xEF\xBD\x81pp.example.test/", true},  // full-width "a" folds to "a"
      {"https://b\xC3\xBC"
       "cher.example.test/",
       true},
      {"https://b\xC3\xBC"
       "cher.test/",
       false},
      {"https://app.example.te%73t/", true},  // percent-decoded before IDNA
      // Ports are no part of the host; user names and passwords neither.
      {"https://app.example.test:8443/", true},
      {"http://app.example.test:80/", true},
      {"https://app.example.test@evil.test/", false},
      {"https://user:pw@app.example.test/", true},
      {"https://evil.test\\@app.example.test/", false},
      {"https://evil.test#@app.example.test/", false},
      {"https://evil.test?@app.example.test/", false},
      // Addresses without a host, or that do not parse.
      {"mailto:support@app.example.test", false},
      {"file:///etc/hostname", false},
      {"about:blank", false},
      {"app.example.test", false},
      {"", false},
      {"https://[::1]/", false},
      {"https://127.0.0.1/", false},
  };
  for (const Row& row : rows) EXPECT_EQ(row.own, kOwn.contains_address(row.address)) << row.address;
}

TEST(OwnHosts, PatternsAreReadAsHosts) {
  // Upper case, a final dot and international names in the patterns match as hosts are parsed.
  const OwnHosts own({"APP.Example.Test.",
                      "*.B\xC3\x9C"
                      "CHER.test"});
  EXPECT_TRUE(own.contains_host("app.example.test"));
  EXPECT_TRUE(own.contains_host("shop.xn--bcher-kva.test"));
  EXPECT_FALSE(own.contains_host("xn--bcher-kva.test"));
  EXPECT_FALSE(own.contains_host("wallet.example.test"));
}

TEST(OwnHosts, UnreadablePatternsMatchNothing) {
  const OwnHosts own({"", "*.", "*", "bad host", "*.1.2", "*.[::1]", "a:b", "*.*.example.test"});
  for (const char* host : {"", "example.test", "a.example.test", "b.a.example.test", "0.1.0.2",
                           "1.2", "[::1]", "bad host", "a:b"})
    EXPECT_FALSE(own.contains_host(host)) << host;
}

TEST(OwnHosts, AddressesAsNamesMatchExactly) {
  const OwnHosts own({"127.0.0.1", "[::1]"});
  EXPECT_TRUE(own.contains_address("https://127.0.0.1:8080/"));
  EXPECT_TRUE(own.contains_address("http://0x7f.0.0.1/"));
  EXPECT_TRUE(own.contains_address("https://[0:0::1]/"));
  EXPECT_FALSE(own.contains_address("https://127.0.0.2/"));
}

TEST(OwnHosts, NoneGivenNothingIsOwn) {
  const OwnHosts own({});
  EXPECT_FALSE(own.contains_address("https://app.example.test/"));
}

}  // namespace
