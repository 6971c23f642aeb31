// The camera's start against a real room (the stand-in room server) with scripted helpers: a
// camera that started while a newer start launched its helper is ended by that start, its
// track withdrawn and its end told; an older start's failure ends only its own camera.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../../support/call_room_pair.hpp"
#include "camera_fixture.hpp"
#include "condition_wait.hpp"

namespace venlox::engine::camera {
namespace {

using venlox::testing::wait_until;

namespace asio = boost::asio;

const std::string kStarted = R"({"type":"local_started","width":64,"height":48})";

class camera_room : public testing::InCallRoom<CameraTest> {
 protected:
  void TearDown() override {
    run(camera_stop(state_, std::nullopt));
    InCallRoom::TearDown();
  }
  // A helper that may wait for the test: its connection has two minutes.
  CameraHooks patient_hooks(const fs::path& program) {
    CameraHooks hooks = this->hooks(program, std::chrono::seconds(60));
    hooks.launch = [program](screenshare::HelperLaunch& launch) {
      launch.locate = [program]() -> std::expected<fs::path, std::string> { return program; };
      launch.connect_limit = std::chrono::seconds(120);
    };
    return hooks;
  }
  std::string kept_track() {
    auto slot = camera_slot(state());
    auto guard = run(slot->lock.lock());
    return slot->state.camera_track.value_or("");
  }
};

TEST_F(camera_room, ACameraThatStartedWhileAnotherStartLaunchedIsEndedByIt) {
  const std::string picture =
      std::string(R"(["cameras", )") + kTwoCameras + R"(], ["read"], ["format", 64, 48], ["frame", 64, 48])";
  // The quick helper connects once the held one runs, so the held start is past its first
  // stop of what runs; the held helper connects only on the test's "go".
  const auto quick = helper("quick", R"([["wait_file", "held-runs"], ["connect"], )" + picture + "]");
  const auto held = helper("held", R"([["mark", "held-runs"], ["wait_file", "go"], ["connect"], )" + picture + "]");
  collect_events();
  auto first = asio::co_spawn(runtime_.executor(), start_camera(state_, "/dev/video0", std::nullopt, patient_hooks(quick)),
                              asio::use_future);
  auto second = asio::co_spawn(runtime_.executor(), start_camera(state_, "/dev/video2", std::nullopt, patient_hooks(held)),
                               asio::use_future);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto started = first.get();
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(events(), std::vector<std::string>{kStarted});
  const std::string earlier = kept_track();
  ASSERT_FALSE(earlier.empty());
  ASSERT_TRUE(wait_until([&] { return bob_->remote_video(earlier) != nullptr; })) << "the room server relays " << earlier;

  std::ofstream(dir_ / "go").close();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto later = second.get();
  ASSERT_TRUE(later) << later.error().display();
  EXPECT_EQ(events(), (std::vector<std::string>{kStarted, kStopped, kStarted}));
  const std::string kept = kept_track();
  ASSERT_FALSE(kept.empty());
  EXPECT_NE(kept, earlier);
  EXPECT_TRUE(wait_until([&] { return !bob_sees(earlier); })) << "the earlier camera's track is withdrawn";
  EXPECT_TRUE(wait_until([&] { return bob_sees(kept); }));
  EXPECT_FALSE(alive(helper_pid(quick)));
  EXPECT_TRUE(alive(helper_pid(held)));
}

// A start's failure arrives after a newer start kept its helper (a publish that failed, an
// error read just before its helper was ended): the newer camera stays and nothing is told.
// The same failure of the start that owns the camera ends it and says why.
TEST_F(camera_room, AFailedStartEndsOnlyItsOwnCamera) {
  const std::string text = "Camera capture timed out waiting for video. Please try again.";
  struct Case {
    const char* name;
    std::uint64_t behind;  // how many generations the failing start is behind the camera's
    bool camera_stays;
  };
  for (const Case& c : {Case{"an older start", 1, true}, Case{"the camera's own start", 0, false}}) {
    SCOPED_TRACE(c.name);
    const auto program = helper(std::string("running-") + (c.camera_stays ? "a" : "b"),
                                std::string(R"([["connect"], ["cameras", )") + kTwoCameras +
                                    R"(], ["read"], ["format", 64, 48], ["frame", 64, 48]])");
    events_.clear();
    collect_events();
    auto started = run(start_camera(state_, "/dev/video0", std::nullopt, hooks(program)));
    ASSERT_TRUE(started) << started.error().display();
    const std::string track = kept_track();
    ASSERT_FALSE(track.empty());
    const std::uint64_t generation = camera().camera_generation;

    auto ended = run(end_failed_camera_start(state_, generation - c.behind, text));
    EXPECT_EQ(ended.has_value(), c.camera_stays);
    if (c.camera_stays) {
      EXPECT_EQ(kept_track(), track);
      EXPECT_TRUE(alive(helper_pid(program)));
      EXPECT_EQ(events(), std::vector<std::string>{kStarted});
      run(camera_stop(state_, std::nullopt));
    } else {
      EXPECT_EQ(ended.error().display(), text);
      EXPECT_EQ(kept_track(), "");
      EXPECT_TRUE(wait_until([&] { return !alive(helper_pid(program)); }));
      EXPECT_EQ(events(), (std::vector<std::string>{kStarted, kStopped, error_event(text)}));
    }
  }
}

}  // namespace
}  // namespace venlox::engine::camera
