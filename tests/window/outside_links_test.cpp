/*
 * Checks which navigations leave the window for the user's browser. browser_address() weighs how
 * the navigation began, where it would load and whether its host is one of the application's own,
 * and gives the serialized address or nothing.
 */
#include "webshell/window/outside_links.h"

#include <gtest/gtest.h>

namespace {

using webshell::detail::browser_address;
using webshell::detail::Navigation;
using webshell::detail::OwnHosts;

const OwnHosts kOwn({"app.example.test", "*.example.test"});
// Already in the parser's form, so the rows can expect it back unchanged, the %2F included.
constexpr const char* kOutside = "https://signin.elsewhere.test/login?next=%2Fback";

// A link the user clicks in the page, to `target`.
Navigation click(const char* target) {
  // Fields not named keep their defaults, and the rows rely on these: the top-level document, no
  // redirect, and a method that does not count as a post.
  return {.type = WEBKIT_NAVIGATION_TYPE_LINK_CLICKED, .user_gesture = true, .target = target};
}

TEST(OutsideLinks, WhatTheUserStartsToAnotherSiteGoesToTheBrowser) {
  // Works on a copy and returns it, so a row can differ from an accepted click in just the
  // property it tests.
  auto with = [](Navigation navigation, auto change) {
    change(navigation);
    return navigation;
  };
  struct Row {
    Navigation navigation;
    std::optional<std::string> browser;
    const char* what;
  };
  const Row rows[] = {
      {click(kOutside), kOutside, "a link the user clicks"},
      {click("http://plain.elsewhere.test/"), "http://plain.elsewhere.test/", "plain http"},
      {click("mailto:support@example.test"), "mailto:support@example.test", "a mail address"},
      {click("HTTPS://Signin.ELSEWHERE.test/a b"), "https://signin.elsewhere.test/a%20b",
       "as the parser writes it"},
      {with(click(kOutside), [](Navigation& n) { n.type = WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED; }),
       kOutside, "a form sent by get"},
      {with(click(kOutside),
            [](Navigation& n) {
              n.type = WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED;
              // Lower case must not make this look like some other method.
              n.method = "get";
            }),
       kOutside, "a form sent by get, in lower case"},
      {with(click(kOutside),
            [](Navigation& n) {
              // Differs from the accepted form above in the method alone: an address carries the
              // fields of a get in its query, but not the body of a post.
              n.type = WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED;
              n.method = "POST";
            }),
       std::nullopt, "a form posted: the browser could not send its body"},
      // The application's own pages stay.
      {click("https://app.example.test/settings"), std::nullopt, "the application host"},
      {click("https://wallet.example.test/"), std::nullopt, "under the platform domain"},
      {click("https://APP.example.test:8443/"), std::nullopt, "own host, other case and port"},
      {click("https://example.test/"), "https://example.test/", "the bare platform domain"},
      {click("https://evilexample.test/"), "https://evilexample.test/", "a look-alike host"},
      // What the user did not start, or not in the top-level document.
      {with(click(kOutside), [](Navigation& n) { n.user_gesture = false; }), std::nullopt,
       "a page's script"},
      {with(click(kOutside), [](Navigation& n) { n.redirect = true; }), std::nullopt,
       "a redirect after a click"},
      {with(click(kOutside), [](Navigation& n) { n.main_frame = false; }), std::nullopt,
       "inside a frame"},
      {with(click(kOutside), [](Navigation& n) { n.type = WEBKIT_NAVIGATION_TYPE_OTHER; }),
       std::nullopt, "the shell's own load"},
      {with(click(kOutside), [](Navigation& n) { n.type = WEBKIT_NAVIGATION_TYPE_RELOAD; }),
       std::nullopt, "a reload"},
      {with(click(kOutside), [](Navigation& n) { n.type = WEBKIT_NAVIGATION_TYPE_BACK_FORWARD; }),
       std::nullopt, "back and forward"},
      {with(click(kOutside),
            [](Navigation& n) { n.type = WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED; }),
       std::nullopt, "a form sent again"},
      // Addresses no browser gets: the window (and its guard) decide.
      {click("shell://localhost/index.html"), std::nullopt, "the shell's pages"},
      {click("shell-ipc://localhost/json/tts_speak"), std::nullopt, "the command scheme"},
      {click("file:///etc/hostname"), std::nullopt, "a file"},
      {click("data:text/html,<p>x</p>"), std::nullopt, "data"},
      {click("about:blank"), std::nullopt, "about"},
      {click("ftp://files.elsewhere.test/"), std::nullopt, "ftp"},
      {click(""), std::nullopt, "nothing"},
  };
  // kOwn is the same for all rows, so the address and the navigation's properties alone decide.
  for (const Row& row : rows)
    EXPECT_EQ(row.browser, browser_address(row.navigation, kOwn)) << row.what;
}

}  // namespace
