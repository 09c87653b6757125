// The access check with the grant the program is built with: which origins,
// windows and names it admits, and what a refused caller is told.
//
// Origins are written from the compiled-in application host and platform
// domain, so the table holds for any build settings.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "config/access_grant.h"
#include "config/build_settings.h"
#include "webshell/app_core.h"
#include "webshell/ipc/access.h"

namespace {

using webshell::AccessList;
using webshell::CallerOrigin;

// Resolved as the shell resolves it at start-up: the shell's own permissions
// and sets beside the application's.
AccessList real_access_list() {
  auto permissions = webshell::detail::shell_permissions();
  const auto own = app_permissions();
  permissions.insert(permissions.end(), own.begin(), own.end());
  auto list = AccessList::resolve({remote_access_capability()}, permissions,
                                  webshell::detail::shell_permission_sets());
  if (!list.ok()) {
    ADD_FAILURE() << "the grant does not resolve: " << list.error();
    return AccessList{};
  }
  return std::move(list).value();
}

const AccessList& access() {
  static const AccessList list = real_access_list();
  return list;
}

const std::string kHost = kAppHost;
const std::string kDomain = kPlatformDomain;

CallerOrigin remote(std::string url) {
  return {CallerOrigin::Kind::Remote, std::move(url)};
}
CallerOrigin local() {
  return {CallerOrigin::Kind::Local, std::string(webshell::detail::kAssetScheme) + "://localhost"};
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string describe(const CallerOrigin& origin) {
  switch (origin.kind) {
    case CallerOrigin::Kind::Local:
      return "local " + origin.url;
    case CallerOrigin::Kind::Remote:
      return "remote \"" + origin.url + "\"";
    case CallerOrigin::Kind::Opaque:
      return "opaque \"" + origin.url + "\"";
  }
  return "?";
}

struct OriginRow {
  CallerOrigin origin;
  bool admitted;
};

// Origins as the engine reports them (scheme, host, port), plus a few that it
// would not send, to show the pattern does not depend on that.
std::vector<OriginRow> origin_rows() {
  return {
      {remote("https://" + kHost), true},
      {remote("https://" + kHost + ":8443"), true},
      {remote("https://" + kHost + "/app/wallet?standalone=1#top"), true},
      {remote("https://wallet." + kDomain), true},
      {remote("https://a.b." + kDomain + ":444"), true},
      // The URL parser lower-cases hosts before matching: the same origin.
      {remote(upper("https://" + kHost)), true},
      {remote(upper("https://wallet." + kDomain)), true},
      {remote("https://" + kDomain), false},
      {remote("http://" + kHost), false},
      {remote("http://wallet." + kDomain), false},
      {remote("wss://" + kHost), false},
      {remote("https://evil" + kDomain), false},
      {remote("https://" + kHost + "x"), false},
      {remote("https://" + kDomain + ".evil.test"), false},
      {remote("https://" + kHost + ".evil.test"), false},
      // The URL keeps a final dot, so the host is not the pattern's.
      {remote("https://" + kHost + "."), false},
      {remote("http://localhost:8080"), false},
      {remote("http://127.0.0.1:8080"), false},
      {remote("https://localhost"), false},
      {remote("null"), false},
      {remote(""), false},
      {local(), true},
      {{CallerOrigin::Kind::Opaque, "null"}, false},
      {{CallerOrigin::Kind::Opaque, ""}, false},
      // Opaque wins over whatever text came with it.
      {{CallerOrigin::Kind::Opaque, "https://" + kHost}, false},
  };
}

struct WindowRow {
  std::string label;
  bool admitted;
};

const std::vector<WindowRow> kWindowRows = {
    {"main", true},   {"other", false}, {"Main", false},
    {"main ", false}, {"mainx", false}, {"", false},
};

struct NameRow {
  std::string name;
  bool granted;
};

const std::vector<NameRow> kNameRows = {
    {"tts_available", true},
    {"tts_speak", true},
    {"tts_stop", true},
    {"velto_update_begin", true},
    {"velto_update_chunk", true},
    {"velto_update_install", true},
    {"app.name", true},
    {"event.listen", true},
    {"window.toggleMaximize", true},
    {"webview.size", true},
    // Operations of the facilities that the default sets leave out.
    {"window.setTitle", false},
    {"window.close", false},
    {"webview.create", false},
    {"app.exit", false},
    // Not commands at all.
    {"tts_speek", false},
    {"TTS_SPEAK", false},
    {"tts_speak ", false},
    {" tts_speak", false},
    {"tts_", false},
    {"App.name", false},
    {"allow-tts-speak", false},
    {"core:default", false},
    {"", false},
};

TEST(AccessCheck, AdmitsOnlyGrantedNamesFromCoveredOriginsInTheMainWindow) {
  for (const auto& origin : origin_rows()) {
    for (const auto& window : kWindowRows) {
      for (const auto& name : kNameRows) {
        const bool expected = origin.admitted && window.admitted && name.granted;
        // The shell passes the window's label as the web view's label too.
        EXPECT_EQ(expected, access().allows(name.name, window.label, window.label, origin.origin))
            << "name \"" << name.name << "\", window \"" << window.label << "\", "
            << describe(origin.origin);
      }
    }
  }
}

TEST(AccessCheck, AdmitsTheCoveredOriginsInTheMainWindowWhateverTheName) {
  for (const auto& origin : origin_rows())
    for (const auto& window : kWindowRows)
      EXPECT_EQ(origin.admitted && window.admitted,
                access().admits(window.label, window.label, origin.origin))
          << "window \"" << window.label << "\", " << describe(origin.origin);
  // A list that grants nothing admits no one.
  EXPECT_FALSE(AccessList{}.admits("main", "main", local()));
}

TEST(AccessCheck, WebViewLabelAloneAdmitsNothing) {
  // The grant names no web views: only the window's label counts.
  EXPECT_FALSE(access().allows("tts_speak", "other", "main", remote("https://" + kHost)));
  EXPECT_FALSE(access().allows("tts_speak", "other", "main", local()));
  EXPECT_TRUE(access().allows("tts_speak", "main", "other", remote("https://" + kHost)));
}

TEST(AccessCheck, RefusalTextHoldsTheNameExactlyAsCalled) {
  const struct {
    std::string name;
    std::string text;
  } rows[] = {
      {"tts_speak", "Command tts_speak not allowed by ACL"},
      {"tts_speak ", "Command tts_speak  not allowed by ACL"},
      {"window.setTitle", "Command window.setTitle not allowed by ACL"},
      {"", "Command  not allowed by ACL"},
      {"a\"b</script>", "Command a\"b</script> not allowed by ACL"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(row.text, webshell::access_refusal_text(row.name)) << "name \"" << row.name << "\"";
}

// The names of the shell's default sets, read from its permissions.
std::set<std::string> default_operations() {
  std::set<std::string> names;
  for (const auto& permission : webshell::detail::shell_permissions()) {
    const std::string& id = permission.identifier;
    if (id.size() > 8 && id.ends_with(":default"))
      names.insert(permission.allow.begin(), permission.allow.end());
  }
  return names;
}

TEST(EffectiveAccessList, AllowsTheSixCommandsAndTheDefaultOperationsToEachKindOfOrigin) {
  const auto defaults = default_operations();
  EXPECT_EQ(92u, defaults.size());
  std::set<std::string> names = defaults;
  for (const auto& permission : app_permissions())
    names.insert(permission.allow.begin(), permission.allow.end());
  ASSERT_EQ(98u, names.size());
  EXPECT_EQ(98u, access().allowed_name_count());

  // One entry a kind of origin: local pages, the application host, hosts
  // below the platform domain; nothing else, and only in "main".
  for (const auto& name : names) {
    EXPECT_TRUE(access().allows(name, "main", "main", local())) << name;
    EXPECT_TRUE(access().allows(name, "main", "main", remote("https://" + kHost + ":8443")))
        << name;
    EXPECT_TRUE(access().allows(name, "main", "main", remote("https://x.y." + kDomain))) << name;
    EXPECT_FALSE(access().allows(name, "main", "main", remote("https://" + kDomain))) << name;
    EXPECT_FALSE(access().allows(name, "main", "main", remote("http://" + kHost))) << name;
    EXPECT_FALSE(access().allows(name, "other", "other", local())) << name;
  }
}

TEST(EffectiveAccessList, RefusesEveryFacilityOperationOutsideTheDefaultSets) {
  const auto defaults = default_operations();
  std::set<std::string> others;
  for (const auto& permission : webshell::detail::shell_permissions())
    for (const auto& name : permission.allow)
      if (!defaults.contains(name)) others.insert(name);
  // Real operations, so their refusal is the grant's doing.
  for (const char* name : {"window.setTitle", "window.close", "window.setSize", "window.hide",
                           "window.create", "webview.create", "webview.navigate"})
    EXPECT_TRUE(others.contains(name)) << name << " is no facility operation";

  for (const auto& name : others) {
    EXPECT_FALSE(access().allows(name, "main", "main", local())) << name;
    EXPECT_FALSE(access().allows(name, "main", "main", remote("https://" + kHost))) << name;
    EXPECT_FALSE(access().allows(name, "main", "main", remote("https://x." + kDomain))) << name;
  }
}

}  // namespace
