// The start command against a real room (the stand-in room server) with scripted helpers: a
// stop while the start waits for the first picture ends the start with success and withdraws
// its track; two starts at once leave one share, and a share that started while a newer start
// launched its helper is ended by it, its track withdrawn.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "../../support/call_room_pair.hpp"
#include "condition_wait.hpp"
#include "venlox/engine/screenshare/share_commands.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"

namespace venlox::engine::screenshare {
namespace {

using venlox::testing::wait_until;

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A scripted helper. "quiet" connects and stays silent. "together": each marks that it runs,
// connects, then waits (two minutes at most) until two helpers run before announcing 640x480, so
// neither has a picture before both starts launched theirs. The mark comes before the connect:
// the later start ends the earlier helper as soon as its own has connected, which can be before
// the earlier one, once connected, was given the core to write a mark after it. "one_then_other": the first helper to run
// connects and announces once the other one runs; the other waits for the test's "go" file
// before connecting, so one start finishes while the other still launches its helper. Every
// mode stays until the program closes the socket or kills it.
const char* const kScriptedHelper = R"(#!/usr/bin/env python3
import glob, os, socket, struct, sys, time
path = sys.argv[sys.argv.index("--socket") + 1]
mode, folder = "@MODE@", "@DIR@"
def wait_for(ready):
    deadline = time.monotonic() + 120
    while not ready():
        if time.monotonic() > deadline:
            sys.exit(3)
        time.sleep(0.02)
def mark(name):
    open(os.path.join(folder, name), "w").close()
def exists(name):
    return lambda: os.path.exists(os.path.join(folder, name))
first = False
if mode == "one_then_other":
    try:
        os.close(os.open(os.path.join(folder, "claimed"), os.O_CREAT | os.O_EXCL))
        first = True
    except FileExistsError:
        mark("second-runs")
        wait_for(exists("go"))
if mode == "together":
    mark("running-%d" % os.getpid())
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(path)
if mode == "together":
    wait_for(lambda: len(glob.glob(os.path.join(folder, "running-*"))) >= 2)
if first:
    wait_for(exists("second-runs"))
if mode != "quiet":
    s.sendall(bytes([1]) + struct.pack("<III", 8, 640, 480))
while s.recv(4096):
    pass
)";

class screenshare_room : public testing::InCallRoom<testing::LoggedStateTest> {
 protected:
  void SetUp() override {
    InCallRoom::SetUp();
    auto sink = std::make_shared<const ShareEventSink>([this](const ScreenShareEvent& e) {
      std::lock_guard guard(events_lock_);
      events_.push_back(share_event_json(e).dump());
    });
    run(subscribe_screen_share_events(state_, sink));
  }
  void TearDown() override {
    run(screen_share_stop(state_, std::nullopt));
    InCallRoom::TearDown();
  }

  // One script per mode, shared by the starts of a test: writing it again while an earlier
  // start launches it would make that launch fail ("Text file busy").
  LaunchOverride helper(const std::string& mode) {
    std::string body = kScriptedHelper;
    body.replace(body.find("@MODE@"), 6, mode);
    body.replace(body.find("@DIR@"), 5, dir_.string());
    const fs::path path = dir_ / mode;
    std::ofstream(path) << body;
    fs::permissions(path, fs::perms::owner_all);
    return [path](HelperLaunch& launch) {
      launch.locate = [path]() -> std::expected<fs::path, std::string> { return path; };
      // A helper held back by its script connects only when the test lets it.
      launch.connect_limit = std::chrono::seconds(120);
    };
  }
  std::string kept_screen_sid() {
    auto slot = screen_share_slot(state());
    auto guard = run(slot->lock.lock());
    return slot->state.screen_publication ? slot->state.screen_publication->sid : std::string();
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

  std::mutex events_lock_;
  std::vector<std::string> events_;
};

TEST_F(screenshare_room, AStopWhileTheStartWaitsEndsItWithSuccessAndWithdrawsTheTrack) {
  auto starting = asio::co_spawn(runtime_.executor(), start_screen_share(state_, StartShareArgs{}, helper("quiet")),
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

constexpr const char* kStarted = R"({"type":"local_started","width":640,"height":480})";
constexpr const char* kStopped = R"({"type":"local_stopped"})";

TEST_F(screenshare_room, TwoStartsAtOnceLeaveOneShare) {
  const LaunchOverride together = helper("together");
  auto first = asio::co_spawn(runtime_.executor(), start_screen_share(state_, StartShareArgs{}, together),
                              asio::use_future);
  auto second = asio::co_spawn(runtime_.executor(), start_screen_share(state_, StartShareArgs{}, together),
                               asio::use_future);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto one = first.get();
  auto two = second.get();
  EXPECT_TRUE(one) << one.error().display();
  EXPECT_TRUE(two) << two.error().display();
  // Usually the later helper displaces the earlier before it has a picture and one share is
  // told; should the earlier share have started first, it is told stopped. Either way one
  // share is left running.
  EXPECT_EQ(count_of(kStarted), count_of(kStopped) + 1) << fmt::format("{}", fmt::join(events(), " "));
  ASSERT_FALSE(events().empty());
  EXPECT_EQ(events().back(), kStarted);
  EXPECT_EQ(helpers_alive(), 1);
  std::string sid = kept_screen_sid();
  ASSERT_FALSE(sid.empty());
  {
    auto slot = screen_share_slot(state());
    auto guard = run(slot->lock.lock());
    EXPECT_TRUE(slot->state.pump_task);
  }
  // The share's track is in the call and sent. (The superseded start's own track goes the way
  // the previous test checks; the stand-in room server would keep listing a track withdrawn
  // this early, so it is not counted here.)
  EXPECT_TRUE(wait_until([&] { return bob_sees(sid); }));
  EXPECT_TRUE(alice_->sender_active(sid).has_value());
  // The share's track reaches bob before it is stopped: the stand-in room server learns of a
  // track's withdrawal only from a connection that carried it.
  ASSERT_TRUE(wait_until([&] { return bob_->remote_video(sid) != nullptr; })) << "the room server relays " << sid;
  run(screen_share_stop(state_, std::nullopt));
  EXPECT_TRUE(wait_until([&] { return !bob_sees(sid); }));
  EXPECT_FALSE(alice_->sender_active(sid).has_value());
  EXPECT_EQ(count_of(kStopped), count_of(kStarted));
  EXPECT_EQ(helpers_alive(), 0);
}

TEST_F(screenshare_room, AShareThatStartedWhileAnotherStartLaunchedIsEndedByIt) {
  const LaunchOverride one_then_other = helper("one_then_other");
  std::future<core::CoreResult<void>> starts[2] = {
      asio::co_spawn(runtime_.executor(), start_screen_share(state_, StartShareArgs{}, one_then_other),
                     asio::use_future),
      asio::co_spawn(runtime_.executor(), start_screen_share(state_, StartShareArgs{}, one_then_other),
                     asio::use_future)};
  const auto ready = [](std::future<core::CoreResult<void>>& f) {
    return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  };
  // Either start can own the helper that runs first; its share starts while the other start
  // still waits for its helper to connect.
  ASSERT_TRUE(wait_until([&] { return ready(starts[0]) || ready(starts[1]); }, std::chrono::seconds(30)));
  const int quick = ready(starts[0]) ? 0 : 1;
  auto started = starts[quick].get();
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(events(), std::vector<std::string>{kStarted});
  const std::string earlier = kept_screen_sid();
  ASSERT_FALSE(earlier.empty());
  ASSERT_TRUE(wait_until([&] { return bob_->remote_video(earlier) != nullptr; })) << "the room server relays " << earlier;

  std::ofstream(dir_ / "go").close();
  auto& slow = starts[1 - quick];
  ASSERT_EQ(slow.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto later = slow.get();
  ASSERT_TRUE(later) << later.error().display();
  EXPECT_EQ(events(), (std::vector<std::string>{kStarted, kStopped, kStarted}));
  EXPECT_EQ(helpers_alive(), 1);
  const std::string kept = kept_screen_sid();
  ASSERT_FALSE(kept.empty());
  EXPECT_NE(kept, earlier);
  EXPECT_TRUE(wait_until([&] { return !bob_sees(earlier); })) << "the earlier share's track is withdrawn";
  EXPECT_FALSE(alice_->sender_active(earlier).has_value());
  EXPECT_TRUE(wait_until([&] { return bob_sees(kept); }));
}

}  // namespace
}  // namespace venlox::engine::screenshare
