/*
 * Tests the choice between the engine's default rendering and no compositing, and the environment
 * variables that follow from it. Each question about the machine goes through a RenderingProbe of
 * callbacks, so the tests describe machines as data and need no GPU. The checks also cover the
 * order of the questions: user variables come first, then software rendering requests, then the
 * render node, and the EGL device list last.
 */
#include "webshell/window/rendering_choice.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using webshell::detail::choose_rendering;
using webshell::detail::choose_rendering_early;
using webshell::detail::GlDevices;
using webshell::detail::RenderingPath;
using webshell::detail::RenderingProbe;
using webshell::detail::toolkit_environment;

struct Machine {
  std::map<std::string, std::string> env;
  bool render_node;
  GlDevices devices;
};

// asks_egl tells whether the decision may reach the device query; it is false wherever an
// environment variable or the lack of a render node settles the matter.
struct Case {
  const char* what;
  Machine machine;
  RenderingPath expected;
  bool asks_egl;
};

constexpr auto Never = RenderingPath::NoCompositing;
constexpr auto Default = RenderingPath::EngineDefault;

class ChooseRendering : public testing::TestWithParam<Case> {};

TEST_P(ChooseRendering, FollowsTheMachine) {
  const Case& c = GetParam();
  int egl_queries = 0;
  RenderingProbe probe{[&](const char* name) -> const char* {
                         // A missing variable gives a null pointer, as getenv does; one set to
                         // nothing gives an empty string. The two can so be told apart by the code
                         // under test.
                         auto found = c.machine.env.find(name);
                         return found == c.machine.env.end() ? nullptr : found->second.c_str();
                       },
                       [&] { return c.machine.render_node; },
                       [&] {
                         ++egl_queries;
                         return c.machine.devices;
                       }};
  auto choice = choose_rendering(probe);
  EXPECT_EQ(c.expected, choice.path) << c.what << ": " << choice.reason;
  EXPECT_FALSE(choice.reason.empty());
  // The device list costs milliseconds: asked only when nothing cheaper decides.
  EXPECT_EQ(c.asks_egl ? 1 : 0, egl_queries) << c.what;
}

// A user variable for compositing yields Default whichever way it points, even for disabling: the
// shell then adds nothing of its own and leaves the variable to the engine. LIBGL_ALWAYS_SOFTWARE
// counts for 1 and true but not for 0, which falls through to the EGL query.
const Case kCases[] = {
    {"no render node", {{}, false, GlDevices::Hardware}, Never, false},
    {"render node, software EGL device only", {{}, true, GlDevices::SoftwareOnly}, Never, true},
    {"render node, hardware EGL device", {{}, true, GlDevices::Hardware}, Default, true},
    {"render node, EGL says nothing", {{}, true, GlDevices::Unknown}, Default, true},
    {"LIBGL_ALWAYS_SOFTWARE=1 on a GPU",
     {{{"LIBGL_ALWAYS_SOFTWARE", "1"}}, true, GlDevices::Hardware},
     Never,
     false},
    {"LIBGL_ALWAYS_SOFTWARE=true",
     {{{"LIBGL_ALWAYS_SOFTWARE", "true"}}, true, GlDevices::Hardware},
     Never,
     false},
    {"LIBGL_ALWAYS_SOFTWARE=0 is no request",
     {{{"LIBGL_ALWAYS_SOFTWARE", "0"}}, true, GlDevices::Hardware},
     Default,
     true},
    {"GALLIUM_DRIVER=llvmpipe",
     {{{"GALLIUM_DRIVER", "llvmpipe"}}, true, GlDevices::Hardware},
     Never,
     false},
    {"GALLIUM_DRIVER=softpipe",
     {{{"GALLIUM_DRIVER", "softpipe"}}, true, GlDevices::Hardware},
     Never,
     false},
    {"GALLIUM_DRIVER of a hardware driver",
     {{{"GALLIUM_DRIVER", "radeonsi"}}, true, GlDevices::Hardware},
     Default,
     true},
    {"the user disables compositing on a GPU",
     {{{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}, true, GlDevices::Hardware},
     Default,
     false},
    {"the user forces compositing without a GPU",
     {{{"WEBKIT_FORCE_COMPOSITING_MODE", "1"}}, false, GlDevices::SoftwareOnly},
     Default,
     false},
    {"the user's choice wins over LIBGL_ALWAYS_SOFTWARE",
     {{{"WEBKIT_FORCE_COMPOSITING_MODE", "1"}, {"LIBGL_ALWAYS_SOFTWARE", "1"}},
      false,
      GlDevices::SoftwareOnly},
     Default,
     false},
    {"an empty user variable is no choice",
     {{{"WEBKIT_FORCE_COMPOSITING_MODE", ""}}, false, GlDevices::SoftwareOnly},
     Never,
     false},
};

INSTANTIATE_TEST_SUITE_P(Machines, ChooseRendering, testing::ValuesIn(kCases));

// With a render node and no variables set, only the device list could decide, so the early choice
// must come back empty instead of asking for it.
TEST(ChooseRenderingEarly, LeavesOnlyTheDeviceListUndecided) {
  RenderingProbe probe{[](const char*) -> const char* { return nullptr; }, [] { return true; },
                       []() -> GlDevices {
                         ADD_FAILURE() << "the early decision asked for the EGL devices";
                         return GlDevices::Unknown;
                       }};
  EXPECT_FALSE(choose_rendering_early(probe).has_value());
  probe.has_render_node = [] { return false; };
  // A fatal check, because the next line dereferences the optional.
  ASSERT_TRUE(choose_rendering_early(probe).has_value());
  EXPECT_EQ(Never, choose_rendering_early(probe)->path);
}

// The lists are vectors, so the order of the variables is compared as well as their values.
TEST(ToolkitEnvironment, OnlyWithoutCompositingAndNeverOverTheUsersOwn) {
  using Variables = std::vector<std::pair<std::string, std::string>>;
  auto none = [](const char*) -> const char* { return nullptr; };
  // Builds an environment in which exactly one variable is set; all other names give null.
  auto users = [](std::string_view set, const char* value) {
    return [set, value](const char* name) -> const char* { return name == set ? value : nullptr; };
  };
  const Variables toolkit{{"GDK_GL", "disable"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};
  Variables without_node = toolkit;
  without_node.emplace_back("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD128");
  // The third value marks the missing render node, which adds the render device variable to the
  // expected list.
  const webshell::detail::RenderingChoice no_node{Never, "no DRM render node", true};
  const webshell::detail::RenderingChoice software_device{
      Never, "the only EGL devices are software rasterizers"};

  struct Row {
    const char* what;
    webshell::detail::RenderingChoice choice;
    std::function<const char*(const char*)> getenv;
    Variables expected;
  };
  // A variable the user has set is left out of the result while the others stay: with GDK_GL set
  // to always, the two WEBKIT ones remain.
  const Row rows[] = {
      {"no render node", no_node, none, without_node},
      // A render node is there: the engine's UI side has a device to find.
      {"software EGL device beside a render node", software_device, none, toolkit},
      {"the engine's default", {Default, "an EGL hardware device"}, none, {}},
      {"the user's GDK_GL",
       no_node,
       users("GDK_GL", "always"),
       {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
        {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD128"}}},
      {"the user's render device", no_node, users("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/x"),
       toolkit},
  };
  for (const Row& row : rows)
    EXPECT_EQ(row.expected, toolkit_environment(row.choice, row.getenv)) << row.what;
}

TEST(ChooseRenderingEarly, SaysWhenThereIsNoRenderNode) {
  RenderingProbe probe{[](const char*) -> const char* { return nullptr; }, [] { return false; },
                       [] { return GlDevices::Unknown; }};
  EXPECT_TRUE(choose_rendering_early(probe)->no_render_node);
  // The render node is still missing here, but the software request is looked at first and
  // decides, so the choice does not report the missing node.
  probe.getenv = [](const char* name) -> const char* {
    return std::string_view(name) == "LIBGL_ALWAYS_SOFTWARE" ? "1" : nullptr;
  };
  EXPECT_FALSE(choose_rendering_early(probe)->no_render_node);
}

}  // namespace
