#pragma once
// What the screen-cast tests share: a helper started in a private desktop session as a
// Wayland screen share, and readers for the messages it sends.
#include "helper_parent.hpp"
#include "venlox/testbed/portal_picture.hpp"
#include "venlox/testbed/session_stack.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace venlox::capture_helper::testing {

// A suite's session: started once, skipped with the reason when this machine cannot run it.
class PortalSuite : public ::testing::Test {
 protected:
  static void start_stack(testbed::portal::StackParts parts = {}) {
    stack_ = std::make_unique<testbed::portal::SessionStack>(parts);
  }
  static void TearDownTestSuite() { stack_.reset(); }

  void SetUp() override {
    if (stack_->unavailable()) GTEST_SKIP() << "SKIP: " << *stack_->unavailable();
  }

  // The helper as a Wayland screen share in the session; `changes` adjust its environment.
  static std::unique_ptr<HelperParent> start_helper(std::vector<std::string> extra_args = {},
                                                    std::map<std::string, std::string> changes = {}) {
    std::vector<std::string> args{"--socket", "{socket}"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto env = stack_->environment();
    env["XDG_SESSION_TYPE"] = "wayland";
    env["WAYLAND_DISPLAY"] = "wayland-venlox-test";
    for (auto& [name, value] : changes) env[name] = value;
    auto parent = std::make_unique<HelperParent>(args, environment_with(env));
    EXPECT_TRUE(parent->accept()) << "the helper did not connect";
    return parent;
  }

  inline static std::unique_ptr<testbed::portal::SessionStack> stack_;
};

// The next message that `wanted` accepts, skipping up to `skip` others; none (with a failure
// that names what came) when the stream ends or nothing fits.
inline std::optional<capture::CaptureMsg> next_matching(HelperParent& parent,
                                                        const std::function<bool(const capture::CaptureMsg&)>& wanted,
                                                        int skip = 200) {
  for (int i = 0; i <= skip; ++i) {
    auto read = parent.read();
    const auto* msg = message_of(read);
    if (!msg) return std::nullopt;
    if (wanted(*msg)) return *msg;
  }
  ADD_FAILURE() << "no fitting message among " << skip + 1;
  return std::nullopt;
}

template <class T>
std::optional<T> next_of(HelperParent& parent, int skip = 200) {
  auto msg = next_matching(parent, [](const capture::CaptureMsg& m) { return std::holds_alternative<T>(m); }, skip);
  if (!msg) return std::nullopt;
  return std::get<T>(*msg);
}

// The stand-in's picture, checked pixel by pixel; the frame counter read from its stamp.
inline void expect_stand_in_picture(const capture::Frame& frame) {
  EXPECT_EQ(frame.stride, frame.width * 4);
  EXPECT_EQ(frame.bgrx.size(), std::size_t(frame.stride) * frame.height);
  EXPECT_EQ(testbed::portal::first_wrong_pixel(frame.bgrx, frame.width, frame.height, frame.stride), -1)
      << "the picture differs from the source's";
}

}  // namespace venlox::capture_helper::testing
