// How the helper picks its screen backend from the session's variables, and what a desktop
// without one gets.
#include "helper_parent.hpp"
#include "probe.hpp"
#include "session.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

namespace venlox::capture_helper {
namespace {

TEST(CaptureProbe, SessionVariablesDecideBetweenX11AndThePortal) {
  using V = std::optional<std::string>;
  struct Case {
    V type, wayland, display;
    bool x11;
  };
  const Case cases[] = {
      {"x11", std::nullopt, std::nullopt, true},     // the X11 thread reports a missing display itself
      {"X11", "wayland-0", ":0", true},              // lower-cased
      {std::nullopt, std::nullopt, ":0", true},
      {"", "", ":0", true},
      {std::nullopt, "wayland-0", ":0", false},
      {std::nullopt, "wayland-0", std::nullopt, false},
      {std::nullopt, std::nullopt, std::nullopt, false},
      {std::nullopt, "", "", false},
      {"wayland", std::nullopt, ":0", false},
      {"tty", std::nullopt, ":0", false},
      {"X\xC4\xB0" "11", std::nullopt, ":0", false},  // "Xİ11": lower-cased whole, not "x11"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type.value_or("<unset>") << " / " << c.wayland.value_or("<unset>")
                                      << " / " << c.display.value_or("<unset>"));
    EXPECT_EQ(environment_picks_x11({c.type, c.wayland, c.display}), c.x11);
  }
}

TEST(CaptureProbe, DesktopWithoutScreenCastIsUnsupported) {
  // No session bus at all: neither an address nor a bus in the runtime folder, so the probe
  // never reaches the machine's own session.
  char runtime[] = "/tmp/venlox-no-bus-XXXXXX";
  ASSERT_NE(::mkdtemp(runtime), nullptr);
  testing::HelperParent parent({"--socket", "{socket}"},
                               testing::environment_with({{"XDG_SESSION_TYPE", "tty"}, {"DISPLAY", ""},
                                                          {"WAYLAND_DISPLAY", ""}, {"DBUS_SESSION_BUS_ADDRESS", ""},
                                                          {"XDG_RUNTIME_DIR", runtime}}));
  ASSERT_TRUE(parent.accept());
  auto first = parent.read();
  const auto* msg = testing::message_of(first);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(*msg, capture::CaptureMsg(capture::Error{std::string(kUnsupportedText)}));
  EXPECT_EQ(kUnsupportedText.size(), 129u);
  EXPECT_TRUE(std::holds_alternative<capture::EndOfStream>(parent.read()));
  EXPECT_EQ(parent.wait(), 1);
  const std::string log = parent.stderr_text();
  for (const char* line : {"[capture] connecting to parent socket ", "(mode=Screen)\n[capture] connected\n",
                           "[capture] probing session backend\n", "[capture] ScreenCast proxy construction failed: ",
                           "[capture] probe: Wayland but no ScreenCast portal backend -> Unsupported\n",
                           "Error: no ScreenCast portal backend\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n---\n" << log;
  ::rmdir(runtime);
}

}  // namespace
}  // namespace venlox::capture_helper
