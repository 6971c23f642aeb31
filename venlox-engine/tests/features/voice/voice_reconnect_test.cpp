// A call whose room server is gone for good: the session task tries again on its back-off for
// the reconnect window of 60 s (on a driven clock) and then ends the call with "reconnect window
// elapsed", tearing the session down.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../../support/logged_state_fixture.hpp"
#include "voice_driven_clock.hpp"
#include "voice_stand_in_call.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"

namespace venlox::engine::voice {
namespace {

namespace asio = boost::asio;

class VoiceReconnectWindow : public ::venlox::engine::testing::LoggedStateTest {
 protected:
  std::vector<std::string> events() {
    std::lock_guard guard(events_lock_);
    return events_;
  }
  bool saw(const std::string& json) {
    for (const auto& e : events())
      if (e == json) return true;
    return false;
  }
  std::mutex events_lock_;
  std::vector<std::string> events_;
  testing::DrivenVoiceClock clock_;
};

TEST_F(VoiceReconnectWindow, SixtySecondsWithoutTheRoomServerEndTheCall) {
  livekit::testing::SfuProcess sfu;
  auto handle = state().shared_from_this();
  auto slot = voice_session_slot(state());
  slot->clock = clock_.voice_clock();
  slot->session.event_sink = std::make_shared<const VoiceEventSink>([this](VoiceEvent event) -> std::expected<void, std::string> {
    std::lock_guard guard(events_lock_);
    events_.push_back(voice_event_text(event));
    return {};
  });

  slot->session.mls_group_id = "g1";
  auto call = run(testing::start_stand_in_call(handle, sfu));
  ASSERT_TRUE(call) << call.error();
  const auto& task = call->task;

  sfu.kill_now();
  const auto wait_until = [](auto done) {
    for (int i = 0; i < 4000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  ASSERT_TRUE(wait_until([&] { return saw(R"({"type":"reconnecting","attempt":1})"); })) << "the loss is noticed";
  // The clock moves a second at a time, each step while the task sleeps on its back-off, so a
  // slow machine cannot shift the attempts; nothing ends the call before the window has passed.
  const std::string elapsed =
      R"({"type":"disconnected","error":{"kind":"livekit_unreachable","detail":"reconnect window elapsed"}})";
  while (clock_.ms.load() < 59000) ASSERT_TRUE(clock_.step_when_asleep(1000)) << "at " << clock_.ms.load() << " ms";
  ASSERT_TRUE(wait_until([&] { return log_text().find("reconnect attempt 10: token mint failed") != std::string::npos; }));
  EXPECT_FALSE(saw(elapsed)) << "still inside the window at 59 s";
  // Attempts wait 0.5, 1, 2, 4 and 8 s, then 8 s each: the eleventh waits from 55.5 s to 63.5 s
  // and finds the window over.
  clock_.ms.store(64000);
  ASSERT_TRUE(wait_until([&] { return saw(elapsed); })) << "the call ends once the window has passed";
  EXPECT_TRUE(wait_until([&] { return task.handle.is_finished(); }));
  EXPECT_NE(log_text().find("[voice] link lost ("), std::string::npos);
  EXPECT_NE(log_text().find("[voice] session over: Some(LivekitUnreachable { detail: \"reconnect window elapsed\" })"),
            std::string::npos);
  auto guard = run(slot->lock.lock());
  EXPECT_EQ(slot->session.room, nullptr) << "the session is torn down";
  EXPECT_FALSE(slot->session.e2ee);
}

}  // namespace
}  // namespace venlox::engine::voice
