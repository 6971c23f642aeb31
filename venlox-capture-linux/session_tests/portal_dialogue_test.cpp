// The helper's portal dialogue on a Wayland session, against the desktop portal's real
// frontend with the stand-in ScreenCast backend: what it asks for, how each answer of the
// picker ends the share, and what a desktop without the portal (or without a bus) gives.
#include "portal.hpp"
#include "portal_session.hpp"
#include "session.hpp"

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

namespace venlox::capture_helper {
namespace {

using testing::next_of;
using testing::PortalSuite;

class PortalDialogue : public PortalSuite {
 protected:
  static void SetUpTestSuite() { start_stack(); }
};

TEST_F(PortalDialogue, GrantedCastStreamsTheSourcesPictures) {
  auto parent = start_helper();
  auto format = next_of<capture::Format>(*parent);
  ASSERT_TRUE(format);
  EXPECT_EQ(*format, (capture::Format{320, 240}));
  auto first = next_of<capture::Frame>(*parent);
  ASSERT_TRUE(first);
  testing::expect_stand_in_picture(*first);
  std::uint32_t previous = testbed::portal::read_stamp(first->bgrx).counter;
  for (int i = 0; i < 5; ++i) {
    auto frame = next_of<capture::Frame>(*parent);
    ASSERT_TRUE(frame);
    std::uint32_t counter = testbed::portal::read_stamp(frame->bgrx).counter;
    EXPECT_GT(counter, previous) << "the counter in the picture did not advance";
    previous = counter;
  }
  // The portal session stays open while the helper runs, and goes with the helper's bus.
  EXPECT_EQ(stack_->live_sessions(), 1u);
  parent->close_connection();
  EXPECT_EQ(parent->wait(), 0);
  EXPECT_TRUE(stack_->wait_for_live_sessions(0)) << "the portal session outlived the helper";
  std::string log = parent->stderr_text();
  EXPECT_NE(log.find("[capture] probe: Wayland + ScreenCast portal -> Portal backend\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[capture] portal returned node_id="), std::string::npos) << log;
  // What the picker was asked for, as the backend received it through the frontend.
  std::string asked = stack_->backend_log();
  EXPECT_NE(asked.find("types=3"), std::string::npos) << asked;
  EXPECT_NE(asked.find("multiple=false"), std::string::npos) << asked;
  EXPECT_NE(asked.find("cursor_mode=2"), std::string::npos) << asked;
  EXPECT_NE(asked.find("Start parent_window=''"), std::string::npos) << asked;
}

TEST_F(PortalDialogue, OnlyTheFirstOfSeveralStreamsIsCaptured) {
  ASSERT_TRUE(stack_->next_start("two-streams"));
  auto parent = start_helper();
  auto format = next_of<capture::Format>(*parent);
  ASSERT_TRUE(format);
  EXPECT_EQ(*format, (capture::Format{320, 240})) << "not the first stream's source";
  ASSERT_TRUE(next_of<capture::Frame>(*parent));
  parent->close_connection();
  EXPECT_EQ(parent->wait(), 0);
}

struct PickerAnswer {
  const char* outcome;
  const char* error;        // the whole Error text, or its beginning with `prefix_only`
  bool prefix_only;
  int status;
  const char* logged;
};

TEST_F(PortalDialogue, EachPickerAnswerEndsTheShareItsOwnWay) {
  const PickerAnswer answers[] = {
      {"cancel", "cancel: user dismissed picker", false, 0, "[capture] portal cancelled by user\n"},
      {"refuse", "portal: portal response: ", true, 1, "[capture] portal error: portal response: "},
      {"no-streams", "portal: portal returned no streams", false, 1, "[capture] portal error: portal returned no streams\n"},
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.outcome);
    ASSERT_TRUE(stack_->next_start(answer.outcome));
    auto parent = start_helper();
    auto read = parent->read();
    const auto* msg = testing::message_of(read);
    ASSERT_TRUE(msg);
    const auto* error = std::get_if<capture::Error>(msg);
    ASSERT_TRUE(error) << capture::debug_text(*msg);
    if (answer.prefix_only)
      EXPECT_TRUE(error->message.starts_with(answer.error)) << error->message;
    else
      EXPECT_EQ(error->message, answer.error);
    // Exactly one message: nothing follows the Error, no frame.
    EXPECT_TRUE(std::holds_alternative<capture::EndOfStream>(parent->read()));
    EXPECT_EQ(parent->wait(), answer.status);
    std::string log = parent->stderr_text();
    EXPECT_NE(log.find(answer.logged), std::string::npos) << log;
    EXPECT_EQ(log.find("[capture] spawning pipewire video thread"), std::string::npos) << log;
  }
}

// The answer to the source selection is not looked at: Start is asked all the same, and its
// own answer ends the share (the frontend refuses a Start without chosen sources itself).
TEST_F(PortalDialogue, RefusedSelectionIsLeftForStartToReveal) {
  ASSERT_TRUE(stack_->refuse_next_select());
  auto parent = start_helper();
  auto error = next_of<capture::Error>(*parent, 0);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->message.starts_with("portal: portal start: ") ||
              error->message.starts_with("portal: portal response: "))
      << error->message;
  EXPECT_EQ(parent->wait(), 1);
}

// A bus without the portal: the probe finds no ScreenCast and the share is unsupported.
class PortalAbsent : public PortalSuite {
 protected:
  static void SetUpTestSuite() { start_stack({.pipewire = false, .frontend = false}); }
};

TEST_F(PortalAbsent, NoFrontendOnTheBusIsUnsupported) {
  auto parent = start_helper();
  auto error = next_of<capture::Error>(*parent, 0);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, std::string(kUnsupportedText));
  EXPECT_EQ(parent->wait(), 1);
  std::string log = parent->stderr_text();
  EXPECT_NE(log.find("[capture] ScreenCast available_source_types failed: "), std::string::npos) << log;
  EXPECT_NE(log.find("[capture] probe: Wayland but no ScreenCast portal backend -> Unsupported\n"), std::string::npos)
      << log;
}

TEST_F(PortalAbsent, NoSessionBusAtAllFailsAtTheProxy) {
  auto empty = stack_->runtime_dir() / "nothing-here";
  std::filesystem::create_directories(empty);
  auto parent = start_helper({}, {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", empty.string()}});
  auto error = next_of<capture::Error>(*parent, 0);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, std::string(kUnsupportedText));
  EXPECT_EQ(parent->wait(), 1);
  std::string log = parent->stderr_text();
  auto proxy = log.find("[capture] ScreenCast proxy construction failed: ");
  auto unsupported = log.find("[capture] probe: Wayland but no ScreenCast portal backend -> Unsupported");
  ASSERT_NE(proxy, std::string::npos) << log;
  EXPECT_LT(proxy, unsupported) << log;
  EXPECT_EQ(log.find("available_source_types"), std::string::npos) << log;
}

// The stand-in backend keeps the rules a compositor's backend keeps, whatever its caller does.
class PortalStandIn : public PortalSuite {
 protected:
  static void SetUpTestSuite() { start_stack(); }

  // The response code of a backend method, or -1 for an error reply.
  static int backend_call(const char* method, const char* session, bool with_parent_window) {
    sd_bus_message* call = nullptr;
    sd_bus* bus = stack_->bus();
    int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.impl.portal.desktop.venloxtest",
                                           kPortalObjectPath, "org.freedesktop.impl.portal.ScreenCast", method);
    if (r >= 0) r = sd_bus_message_append(call, "oos", "/org/freedesktop/portal/desktop/request/t/r", session, "");
    if (r >= 0 && with_parent_window) r = sd_bus_message_append(call, "s", "");
    if (r >= 0) r = sd_bus_message_append(call, "a{sv}", 0);
    sd_bus_message* reply = nullptr;
    if (r >= 0) r = sd_bus_call(bus, call, 5'000'000, nullptr, &reply);
    std::uint32_t code = 0;
    if (r >= 0) r = sd_bus_message_read(reply, "u", &code);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    return r < 0 ? -1 : int(code);
  }
};

TEST_F(PortalStandIn, StartNeedsSourcesAndAClosedSessionAnswersNoMore) {
  const char* session = "/org/freedesktop/portal/desktop/session/t/standin";
  ASSERT_EQ(backend_call("CreateSession", session, false), 0);
  EXPECT_EQ(backend_call("Start", session, true), 2) << "Start before SelectSources";
  ASSERT_EQ(stack_->live_sessions(), 1u);
  ASSERT_GE(sd_bus_call_method(stack_->bus(), "org.freedesktop.impl.portal.desktop.venloxtest", session,
                               "org.freedesktop.impl.portal.Session", "Close", nullptr, nullptr, ""),
            0);
  EXPECT_EQ(stack_->live_sessions(), 0u);
  EXPECT_EQ(backend_call("SelectSources", session, false), -1);
  EXPECT_EQ(backend_call("Start", session, true), -1);
}

TEST(PortalRequestPath, PredictedFromTheUniqueNameAndToken) {
  EXPECT_EQ(request_path(":1.42", "venloxabc"), "/org/freedesktop/portal/desktop/request/1_42/venloxabc");
  EXPECT_EQ(request_path(":1.7.3", "t"), "/org/freedesktop/portal/desktop/request/1_7_3/t");
}

}  // namespace
}  // namespace venlox::capture_helper
