/*
 * Checks which address a new-window request passes on to the desktop: external_address() gives the
 * parsed and serialized address for http, https and mailto, and nothing for the other schemes
 * listed or for text that does not parse.
 */
#include "webshell/window/new_window.h"

#include <gtest/gtest.h>

namespace {

using webshell::detail::external_address;

TEST(NewWindow, OnlyAClickForAWebOrMailAddressGoesToTheDesktop) {
  struct Row {
    const char* uri;
    std::optional<std::string> opened;
  };
  const Row rows[] = {
      {"https://explorer.example/tx/0xab?x=1#top", "https://explorer.example/tx/0xab?x=1#top"},
      {"http://example.org/", "http://example.org/"},
      {"mailto:someone@example.org?subject=Hi", "mailto:someone@example.org?subject=Hi"},
      // The address as the parser serializes it, so it always begins with its scheme.
      {"HTTPS://Example.ORG/a b", "https://example.org/a%20b"},
      {"  https://example.org/\n", "https://example.org/"},
      {"MailTo:x@example.org", "mailto:x@example.org"},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"data:text/html,<b>x</b>", std::nullopt},
      {"blob:https://example.org/0b3c8f2e-2d3a-4c61-9a1e-7b1f0c1d2e3f", std::nullopt},
      {"about:blank", std::nullopt},
      {"shell://localhost/index.html", std::nullopt},
      {"shell-ipc://localhost/json/tts_speak", std::nullopt},
      {"ftp://example.org/", std::nullopt},
      {"ws://example.org/", std::nullopt},
      {"x-scheme-handler:whatever", std::nullopt},
      {"-https://example.org/", std::nullopt},
      {"--help", std::nullopt},
      {"", std::nullopt},
      {"https://", std::nullopt},
      {"example.org", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.opened, external_address(row.uri, true)) << row.uri;
    // Each address is refused without a click, also those that the line above expects to be
    // opened.
    EXPECT_EQ(std::nullopt, external_address(row.uri, false)) << row.uri << " without a click";
  }
}

}  // namespace
