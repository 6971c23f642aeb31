// The call's video side as the call sees it: the features that follow an account session's
// calls hear of them in the order they were added, a follower added again keeps its place with
// its new hooks, another account's session hears nothing, a leave tells them the room was
// left and a room lost under a running call tells them it was lost.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../support/logged_state_fixture.hpp"
#include "venlox/engine/voice/call/call_video.hpp"
#include "venlox/engine/voice/call/voice_leave.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"
#include "voice_driven_clock.hpp"
#include "voice_stand_in_call.hpp"
#include "condition_wait.hpp"

namespace venlox::engine::voice {
namespace {

namespace asio = boost::asio;

const char* end_name(RoomEnd end) { return end == RoomEnd::Left ? "left" : "lost"; }

// What the followers heard, one line per hook run: "<follower> <hook> <argument>".
class HeardLines {
 public:
  void add(std::string line) {
    std::lock_guard guard(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    std::lock_guard guard(mutex_);
    return std::exchange(lines_, {});
  }
  std::vector<std::string> now() {
    std::lock_guard guard(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

CallVideoHooks hearing_follower(std::string name, HeardLines& heard, bool every_hook) {
  CallVideoHooks hooks{.follower = name};
  hooks.room_ending = [name, &heard](std::shared_ptr<core::AppState>, RoomEnd end) -> asio::awaitable<void> {
    heard.add(name + " room " + end_name(end));
    co_return;
  };
  if (!every_hook) return hooks;
  hooks.video_subscribed = [name, &heard](std::shared_ptr<core::AppState>, std::shared_ptr<livekit::Room>,
                                          std::string identity, livekit::TrackPublication track) -> asio::awaitable<void> {
    heard.add(name + " subscribed " + identity + "-" + track.sid);
    co_return;
  };
  hooks.video_unsubscribed = [name, &heard](std::shared_ptr<core::AppState>, std::string key) -> asio::awaitable<void> {
    heard.add(name + " unsubscribed " + key);
    co_return;
  };
  hooks.member_gone = [name, &heard](std::shared_ptr<core::AppState>, std::string identity) -> asio::awaitable<void> {
    heard.add(name + " gone " + identity);
    co_return;
  };
  return hooks;
}

class VoiceCallVideo : public ::venlox::engine::testing::LoggedStateTest {
 protected:
  std::shared_ptr<core::AppState> handle() { return state().shared_from_this(); }
  // An account session without the features that follow its calls (a set-up session has the
  // screen share's and the camera's): only the test's followers hear it.
  std::shared_ptr<core::AppState> bare_session() {
    return core::AppState::create(core::AppConfig{}, std::make_shared<core::ProcessContext>(runtime_),
                                  std::make_shared<core::DataPaths>(dir_ / "bare", true));
  }
  HeardLines heard_;
};

TEST_F(VoiceCallVideo, FollowersHearInTheOrderAddedAndAFollowerAddedAgainKeepsItsPlace) {
  const auto session = bare_session();
  follow_call_video(*session, hearing_follower("share", heard_, true));
  follow_call_video(*session, hearing_follower("camera", heard_, false));
  run(call_room_ending(session, RoomEnd::Lost));
  run(call_video_subscribed(session, nullptr, "voice-u2:ab", livekit::TrackPublication{.sid = "TR_v"}));
  run(call_video_unsubscribed(session, "voice-u2:ab-TR_v"));
  run(call_member_gone(session, "voice-u2:ab"));
  EXPECT_EQ(heard_.take(), (std::vector<std::string>{"share room lost", "camera room lost",
                                                     "share subscribed voice-u2:ab-TR_v",
                                                     "share unsubscribed voice-u2:ab-TR_v", "share gone voice-u2:ab"}));

  // The share follows again with its room hook only: its place stays first, its other hooks go.
  follow_call_video(*session, hearing_follower("share", heard_, false));
  run(call_room_ending(session, RoomEnd::Left));
  run(call_member_gone(session, "voice-u2:ab"));
  EXPECT_EQ(heard_.take(), (std::vector<std::string>{"share room left", "camera room left"}));
}

TEST_F(VoiceCallVideo, AnotherAccountsSessionHearsNothingOfTheseFollowers) {
  follow_call_video(state(), hearing_follower("share", heard_, true));
  auto other = core::AppState::create(core::AppConfig{}, std::make_shared<core::ProcessContext>(runtime_),
                                      std::make_shared<core::DataPaths>(dir_ / "other", true));
  run(call_room_ending(other, RoomEnd::Lost));
  run(call_member_gone(other, "voice-u2:ab"));
  EXPECT_TRUE(heard_.take().empty());
  run(call_room_ending(handle(), RoomEnd::Lost));
  EXPECT_EQ(heard_.take(), std::vector<std::string>{"share room lost"});
}

TEST_F(VoiceCallVideo, EveryLeaveTellsTheFollowersTheRoomWasLeft) {
  follow_call_video(state(), hearing_follower("share", heard_, true));
  run(leave_voice_channel(handle()));
  run(leave_voice_channel(handle()));
  EXPECT_EQ(heard_.take(), (std::vector<std::string>{"share room left", "share room left"}));
}

TEST_F(VoiceCallVideo, ARoomLostUnderTheCallTellsTheFollowersBeforeItsReconnection) {
  livekit::testing::SfuProcess sfu;
  testing::DrivenVoiceClock clock;
  auto slot = voice_session_slot(state());
  slot->clock = clock.voice_clock();
  follow_call_video(state(), hearing_follower("share", heard_, true));

  auto call = run(testing::start_stand_in_call(handle(), sfu));
  ASSERT_TRUE(call) << call.error();

  sfu.kill_now();
  venlox::testing::wait_until([&] { return !heard_.now().empty(); });
  EXPECT_EQ(heard_.take(), std::vector<std::string>{"share room lost"}) << "the share and the videos went with the room";
  // The call is still there, reconnecting on its back-off, until the user leaves it.
  run(leave_voice_channel(handle()));
  EXPECT_EQ(heard_.take(), std::vector<std::string>{"share room left"});
}

}  // namespace
}  // namespace venlox::engine::voice
