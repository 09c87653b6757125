/*
 * Runs tables of addresses through choose_window_content, which picks between an external page and
 * the embedded index.html. An address starting with lower-case "http" is parsed as a URL and gives
 * either an external page or the parser's error; the others give index.html without an error.
 */
#include <gtest/gtest.h>

#include "src/setup.h"

namespace {

using webshell::WindowContent;

struct Row {
  const char* address;
  WindowContent::Kind kind;
  const char* shown;  // the URL loaded, or the page of the embedded assets
};

TEST(WindowContent, OnlyTheFourLowerCaseLettersChooseAnExternalPage) {
  const Row rows[] = {
      {"https://app.velto.io/app/wallet?standalone=1", WindowContent::Kind::External,
       "https://app.velto.io/app/wallet?standalone=1"},
      {"http://localhost:5173", WindowContent::Kind::External, "http://localhost:5173/"},
      {"http://127.0.0.1:8080/app", WindowContent::Kind::External, "http://127.0.0.1:8080/app"},
      // Only the parser's own normalisation applies: trailing blanks go, the host is lowered.
      {"https://APP.velto.io/x  ", WindowContent::Kind::External, "https://app.velto.io/x"},
      {"", WindowContent::Kind::AppPage, "index.html"},
      {" https://app.velto.io/", WindowContent::Kind::AppPage, "index.html"},
      {"HTTPS://app.velto.io/", WindowContent::Kind::AppPage, "index.html"},
      {"Http://app.velto.io/", WindowContent::Kind::AppPage, "index.html"},
      {"ftp://files.velto.io/", WindowContent::Kind::AppPage, "index.html"},
      {"htt", WindowContent::Kind::AppPage, "index.html"},
  };
  // The choice looks at the raw text, before the parser tidies it. A leading blank or an
  // upper-case scheme therefore leads to index.html, although a URL parser would accept both.
  for (const Row& row : rows) {
    auto content = choose_window_content(row.address);
    ASSERT_TRUE(content.ok()) << row.address << ": " << content.error();
    EXPECT_EQ(content->kind(), row.kind) << row.address;
    EXPECT_EQ(content->text(), row.shown) << row.address;
  }
}

TEST(WindowContent, AnAddressThatBeginsWithHttpMustParse) {
  // "httpx" passes the prefix check but has no scheme, so it is an error and does not fall back to
  // index.html. Port 99999 is above the highest one, 65535.
  const std::pair<const char*, const char*> rows[] = {
      {"httpx", "missing-scheme-non-relative-URL"},
      {"http", "missing-scheme-non-relative-URL"},
      {"http://", "host-missing"},
      {"https://app.velto.io:99999/", "port-out-of-range"},
      {"http://exa mple.com/", "domain-invalid-code-point"},
  };
  for (const auto& [address, failure] : rows) {
    auto content = choose_window_content(address);
    ASSERT_FALSE(content.ok()) << address;
    EXPECT_EQ(content.error(), failure) << address;
  }
}

}  // namespace
