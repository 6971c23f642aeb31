// The start command against a real room (the stand-in room server) with scripted helpers: a
// stop while the start waits for the first picture ends the start with success and withdraws
// its track; two starts at once leave one share.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../../support/logged_state_fixture.hpp"
#include "condition_wait.hpp"
#include "sfu_process.hpp"
#include "venlox/engine/screenshare/share_commands.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"

namespace venlox::engine::screenshare {
namespace {

using venlox::testing::wait_until;

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Connects, optionally announces 640×480 after a pause, then stays until the program closes the
// socket or kills it.
const char* const kQuietHelper = R"(#!/usr/bin/env python3
import socket, struct, sys, time
path = sys.argv[sys.argv.index("--socket") + 1]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(path)
if "@ANNOUNCE@" == "yes":
    time.sleep(0.5)
    s.sendall(bytes([1]) + struct.pack("<III", 8, 640, 480))
while s.recv(4096):
    pass
)";

class screenshare_room : public testing::LoggedStateTest {
 protected:
  void SetUp() override {
    LoggedStateTest::SetUp();
    auto options = livekit::RoomOptions{.signal = sfu_.signal_options(), .loopback_only = true};
    auto alice = run(livekit::Room::connect(state().executor(), sfu_.url(), sfu_.token("call", "alice", "voice"), options));
    ASSERT_TRUE(alice) << alice.error().text;
    auto bob = run(livekit::Room::connect(state().executor(), sfu_.url(), sfu_.token("call", "bob", "voice"), options));
    ASSERT_TRUE(bob) << bob.error().text;
    alice_ = *alice;
    bob_ = *bob;
    voice::voice_session_slot(state())->session.room = alice_;
    auto sink = std::make_shared<const ShareEventSink>([this](const ScreenShareEvent& e) {
      std::lock_guard guard(events_lock_);
      events_.push_back(share_event_json(e).dump());
    });
    run(subscribe_screen_share_events(state_, sink));
  }
  void TearDown() override {
    run(screen_share_stop(state_, std::nullopt));
    voice::voice_session_slot(state())->session.room.reset();
    if (alice_) run(alice_->leave());
    if (bob_) run(bob_->leave());
    LoggedStateTest::TearDown();
  }

  LaunchOverride helper(bool announce) {
    std::string body = kQuietHelper;
    body.replace(body.find("@ANNOUNCE@"), 10, announce ? "yes" : "no");
    const fs::path path = dir_ / (announce ? "announcing" : "quiet");
    std::ofstream(path) << body;
    fs::permissions(path, fs::perms::owner_all);
    return [path](HelperLaunch& launch) {
      launch.locate = [path]() -> std::expected<fs::path, std::string> { return path; };
    };
  }
  // The screen track bob sees alice publish; empty for none.
  std::string screen_seen_by_bob() {
    for (const auto& participant : bob_->remote_participants())
      for (const auto& track : participant.tracks)
        if (track.source == livekit::TrackSource::screen_share) return track.sid;
    return {};
  }
  // How many screen tracks bob sees alice publish.
  std::size_t screens_seen_by_bob() {
    std::size_t count = 0;
    for (const auto& participant : bob_->remote_participants())
      for (const auto& track : participant.tracks) count += track.source == livekit::TrackSource::screen_share;
    return count;
  }
  bool bob_sees(const std::string& sid) {
    for (const auto& participant : bob_->remote_participants())
      for (const auto& track : participant.tracks)
        if (track.sid == sid) return true;
    return false;
  }
  std::vector<std::string> events() {
    std::lock_guard guard(events_lock_);
    return events_;
  }
  std::size_t count_of(const std::string& json) {
    std::size_t n = 0;
    for (const auto& e : events()) n += e == json;
    return n;
  }
  int helpers_alive() {
    auto slot = screen_share_slot(state());
    auto guard = run(slot->lock.lock());
    return slot->state.helper ? 1 : 0;
  }

  livekit::testing::SfuProcess sfu_;
  std::shared_ptr<livekit::Room> alice_;
  std::shared_ptr<livekit::Room> bob_;
  std::mutex events_lock_;
  std::vector<std::string> events_;
};

TEST_F(screenshare_room, AStopWhileTheStartWaitsEndsItWithSuccessAndWithdrawsTheTrack) {
  auto starting = asio::co_spawn(runtime_.executor(), start_screen_share(state_, StartShareArgs{}, helper(false)),
                                 asio::use_future);
  ASSERT_TRUE(wait_until([&] { return screens_seen_by_bob() == 1; })) << "the track is published during the wait";
  ASSERT_TRUE(wait_until([&] { return log_text().find("awaiting video format from helper") != std::string::npos; }));
  // The user takes a moment in the picker, long enough for the publisher's connection to be
  // renegotiated: the stand-in room server learns of a track only then (and relays it to bob),
  // and would keep listing one that was withdrawn before that.
  const std::string sid = screen_seen_by_bob();
  ASSERT_TRUE(wait_until([&] { return bob_->remote_video(sid) != nullptr; })) << "the room server relays " << sid;
  ASSERT_EQ(starting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "the start still waits";
  run(screen_share_stop(state_, std::nullopt));
  ASSERT_EQ(starting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto started = starting.get();
  EXPECT_TRUE(started) << started.error().display();
  EXPECT_TRUE(wait_until([&] { return screens_seen_by_bob() == 0; })) << "the track is withdrawn";
  EXPECT_EQ(events(), std::vector<std::string>{R"({"type":"local_stopped"})"});
  EXPECT_EQ(helpers_alive(), 0);
}

TEST_F(screenshare_room, TwoStartsAtOnceLeaveOneShare) {
  // One script for both: writing it again while the first start launches it would make that
  // launch fail ("Text file busy").
  const LaunchOverride announcing = helper(true);
  auto first = asio::co_spawn(runtime_.executor(), start_screen_share(state_, StartShareArgs{}, announcing),
                              asio::use_future);
  auto second = asio::co_spawn(runtime_.executor(), start_screen_share(state_, StartShareArgs{}, announcing),
                               asio::use_future);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto one = first.get();
  auto two = second.get();
  EXPECT_TRUE(one) << one.error().display();
  EXPECT_TRUE(two) << two.error().display();
  EXPECT_EQ(count_of(R"({"type":"local_started","width":640,"height":480})"), 1u);
  EXPECT_EQ(helpers_alive(), 1);
  std::string sid;
  {
    auto slot = screen_share_slot(state());
    auto guard = run(slot->lock.lock());
    EXPECT_TRUE(slot->state.pump_task);
    ASSERT_TRUE(slot->state.screen_publication);
    sid = slot->state.screen_publication->sid;
  }
  // The share's track is in the call and sent. (The superseded start's own track goes the way
  // the previous test checks; the stand-in room server would keep listing a track withdrawn
  // this early, so it is not counted here.)
  EXPECT_TRUE(wait_until([&] { return bob_sees(sid); }));
  EXPECT_TRUE(alice_->sender_active(sid).has_value());
  run(screen_share_stop(state_, std::nullopt));
  EXPECT_TRUE(wait_until([&] { return !bob_sees(sid); }));
  EXPECT_FALSE(alice_->sender_active(sid).has_value());
  EXPECT_EQ(count_of(R"({"type":"local_stopped"})"), 1u);
  EXPECT_EQ(helpers_alive(), 0);
}

}  // namespace
}  // namespace venlox::engine::screenshare
