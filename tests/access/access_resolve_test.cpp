// Resolving capabilities into an access list: denials beat allows whatever
// grants them, and a capability that names what nobody defined is refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/access_grant.h"
#include "webshell/app_core.h"
#include "webshell/ipc/access.h"

namespace {

using webshell::AccessList;
using webshell::CallerOrigin;
using webshell::Capability;
using webshell::Permission;
using webshell::PermissionSet;

const std::vector<Permission> kPermissions = {
    {"allow-x", {"x"}, {}},
    {"deny-x", {}, {"x"}},
    {"allow-y", {"y"}, {}},
};

Capability allow_everywhere() {
  return {"allow", {"main"}, {}, true, {"https://*.example.test"}, {"allow-x", "allow-y"}};
}

Capability deny_one_host() {
  return {"deny", {"main"}, {}, false, {"https://bad.example.test"}, {"deny-x"}};
}

CallerOrigin remote(std::string url) {
  return {CallerOrigin::Kind::Remote, std::move(url)};
}

TEST(AccessResolve, DenialInAnotherCapabilityBeatsAnAllowInEitherOrder) {
  const struct {
    const char* name;
    CallerOrigin origin;
    bool allowed;
  } rows[] = {
      {"x", remote("https://good.example.test"), true},
      {"x", remote("https://bad.example.test"), false},
      {"x", remote("https://bad.example.test:8443"), false},
      // The denial covers remote pages only; the allow also local ones.
      {"x", {CallerOrigin::Kind::Local, "shell://localhost"}, true},
      // What is not denied stays allowed on the denied host.
      {"y", remote("https://bad.example.test"), true},
  };
  for (const bool deny_first : {false, true}) {
    std::vector<Capability> capabilities = {allow_everywhere(), deny_one_host()};
    if (deny_first) std::swap(capabilities[0], capabilities[1]);
    auto list = AccessList::resolve(capabilities, kPermissions, {});
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(2u, list->allowed_name_count());
    for (const auto& row : rows)
      EXPECT_EQ(row.allowed, list->allows(row.name, "main", "main", row.origin))
          << row.name << " from " << row.origin.url << (deny_first ? ", denial listed first" : "");
  }
}

TEST(AccessResolve, DenialForAnotherWindowLeavesMainAlone) {
  Capability deny = deny_one_host();
  deny.windows = {"other"};
  auto list = AccessList::resolve({allow_everywhere(), deny}, kPermissions, {});
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_TRUE(list->allows("x", "main", "main", remote("https://bad.example.test")));
}

TEST(AccessResolve, UnknownPermissionFailsNamingItAndTheCapability) {
  const struct {
    const char* what;
    std::vector<std::string> granted;
    std::vector<PermissionSet> sets;
    std::string missing;
  } rows[] = {
      {"named directly", {"allow-x", "allow-z"}, {}, "allow-z"},
      {"inside a set", {"bundle"}, {{"bundle", {"allow-y", "allow-tts-spek"}}}, "allow-tts-spek"},
      {"a permission written with underscores", {"allow_x"}, {}, "allow_x"},
  };
  for (const auto& row : rows) {
    Capability capability{"cap-one", {"main"}, {}, true, {}, row.granted};
    auto list = AccessList::resolve({capability}, kPermissions, row.sets);
    ASSERT_FALSE(list.ok()) << row.what;
    EXPECT_EQ("capability cap-one names the unknown permission " + row.missing, list.error())
        << row.what;
  }
}

TEST(AccessResolve, SetsThatNameEachOtherResolveOnce) {
  const std::vector<PermissionSet> sets = {{"a", {"b", "allow-x"}}, {"b", {"a", "allow-y"}}};
  Capability capability{"cap", {"main"}, {}, true, {}, {"a"}};
  auto list = AccessList::resolve({capability}, kPermissions, sets);
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(2u, list->allowed_name_count());
  EXPECT_TRUE(list->allows("y", "main", "main", {CallerOrigin::Kind::Local, "shell://localhost"}));
}

TEST(AccessResolve, TheGrantNeedsTheApplicationsPermissions) {
  // Without them its first allow permission is unknown.
  auto list =
      AccessList::resolve({remote_access_capability()}, webshell::detail::shell_permissions(),
                          webshell::detail::shell_permission_sets());
  ASSERT_FALSE(list.ok());
  EXPECT_EQ("capability remote-access names the unknown permission allow-velto-update-begin",
            list.error());
}

}  // namespace
