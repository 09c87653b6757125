/*
 * Checks which addresses window_shows accepts, judged by their scheme alone. Upper case HTTP must
 * pass, while lookalikes such as shells and httpsx must fail, so the whole scheme is compared and
 * not a prefix. An empty address, a relative path and a lone leading colon have no scheme and are
 * refused.
 */
#include "webshell/window/unshown_schemes.h"

#include <gtest/gtest.h>

namespace {

using webshell::detail::window_shows;

TEST(UnshownSchemes, TheWindowShowsTheWebsTheEnginesAndTheShellsOwnSchemes) {
  for (const char* address :
       {"https://app.example.test/start", "HTTP://plain.example.test/", "about:blank",
        "about:srcdoc", "data:text/html,hi", "blob:https://app.example.test/5f0c", "file:///tmp/a",
        "javascript:void(0)", "webkit-pdfjs-viewer://pdfjs/web/viewer.html",
        "shell://localhost/index.html", "shell-ipc://localhost/call"})
    EXPECT_TRUE(window_shows(address)) << address;
}

TEST(UnshownSchemes, OtherSchemesAndAddressesWithoutOneAreNotShown) {
  for (const char* address :
       {"smb://files.example.test/share", "ftp://ftp.example.test/pub/", "web+wallet:pay?to=1",
        "mailto:support@example.test", "wallet-callback://done", "tel:+3200000000",
        "shells://localhost/", "httpsx://app.example.test/", "/relative/path", "", ":nothing"})
    EXPECT_FALSE(window_shows(address)) << address;
}

}  // namespace
