// The camera commands against scripted helpers and a socket pair, without a call: the helper's
// standard error, the device list's every outcome, the first-message check of a fresh helper,
// the preview's start and stop, the stop step's cases, the published camera's reading task,
// and the rules for the bit rate and the permission texts.
#include "camera_fixture.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include "venlox/capture/messages.hpp"
#include "venlox/core/media_server/media_server.hpp"
#include "venlox/text/utf8.hpp"
#include "condition_wait.hpp"

namespace venlox::engine::camera {
namespace {

namespace asio = boost::asio;

// ---- rules ------------------------------------------------------------------------------

TEST(camera_rules, BitRateFollowsThePictureBetweenItsBounds) {
  // The expected rates are 2.1 times the pixel count, held between 500,000 and 5,000,000. 640x480
  // is 307,200 pixels and gives 645,120; 320x240 would give 161,280 and is raised to the floor;
  // 2560x1440 would give 7,741,440 and is cut to the cap. An empty picture still gets the floor.
  struct Case {
    std::uint32_t width, height, bitrate;
  };
  // 641×481 is published at its even size.
  for (const Case& c : {Case{320, 240, 500'000}, Case{641 & ~1u, 481 & ~1u, 645'120}, Case{1280, 720, 1'935'360},
                        Case{1920, 1080, 4'354'560}, Case{2560, 1440, 5'000'000}, Case{0, 0, 500'000}})
    EXPECT_EQ(camera_bitrate(c.width, c.height), c.bitrate) << c.width << "x" << c.height;
}

// The match is a plain substring search with case ignored, so "undeniedly" counts because "denied"
// sits inside it, while "permit" shares only the start of "permission" and does not.
TEST(camera_rules, PermissionTextsInAnyCaseAndInsideWords) {
  struct Case {
    const char* text;
    bool permission;
  };
  for (const Case& c : {Case{"Permission denied", true}, Case{"PERMISSION", true}, Case{"access DeNiEd", true},
                        Case{"nopermissions here", true}, Case{"undeniedly", true}, Case{"device busy", false},
                        Case{"permit", false}, Case{"", false}})
    EXPECT_EQ(is_permission_text(c.text), c.permission) << c.text;
}

// ---- the helper's standard error ---------------------------------------------------------

class camera_helper_stderr : public CameraTest {
 protected:
  // Feeds `bytes` through a pipe into the reader and returns the kept text.
  std::string read_through_pipe(const std::string& bytes) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    // The write has its own thread because a pipe holds a limited amount: a long text written from
    // this thread would block before the reader below had started. Closing the write end is what
    // gives the reader its end of file.
    std::thread writer([&] {
      [[maybe_unused]] auto written = ::write(ends[1], bytes.data(), bytes.size());
      ::close(ends[1]);
    });
    auto buffer = std::make_shared<screenshare::HelperStderr>();
    // The descriptor takes over ends[0] and closes it when the last owner lets go, so the read end
    // is not closed by hand.
    auto pipe = std::make_shared<asio::posix::stream_descriptor>(runtime_.executor(), ends[0]);
    run(screenshare::read_helper_stderr(pipe, buffer, "[camera-helper]"));
    // The thread reads `bytes` and `ends` by reference, so it has to be joined before this method
    // returns.
    writer.join();
    return buffer->text;
  }
};

TEST_F(camera_helper_stderr, LinesReachTheLogAndTheKeptText) {
  struct Case {
    std::string bytes;
    std::string kept;
    std::vector<std::string> logged;
  };
  // In order: a carriage return before the line feed is dropped; a last line without an end gets
  // one; an empty line is kept and logged with just the prefix; a line that is not valid UTF-8
  // ends the reading, so neither it nor the lines after it are kept or logged.
  const std::vector<Case> cases = {
      {"a\r\nb\n", "a\nb\n", {"[camera-helper] a\n", "[camera-helper] b\n"}},
      {"first\nlast without end", "first\nlast without end\n", {"[camera-helper] last without end\n"}},
      {"\nafter\n", "\nafter\n", {"[camera-helper] \n"}},
      {"fine\nbad \xff\xfe line\nnever\n", "fine\n", {"[camera-helper] fine\n"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_through_pipe(c.bytes), c.kept) << c.bytes;
    for (const auto& line : c.logged) EXPECT_NE(log_text().find(line), std::string::npos) << line;
  }
  // The log gathers the output of all the cases, so these two checks come after the loop and cover
  // the whole of it.
  EXPECT_EQ(log_text().find("never"), std::string::npos);
  EXPECT_EQ(log_text().find("bad "), std::string::npos);
}

TEST_F(camera_helper_stderr, OnlyTheNewestWholeLinesAreKept) {
  screenshare::HelperStderr buffer;
  // Each line takes 11 bytes with its line feed, 220,000 bytes in all, so the buffer has to drop
  // old lines many times over.
  for (int i = 0; i < 20000; ++i) screenshare::append_stderr_line(buffer, fmt::format("line {:05}", i));
  EXPECT_LE(buffer.text.size(), screenshare::kHelperStderrKeep);
  // Dropping whole 11-byte lines from the front leaves the text at most 10 bytes short of the
  // limit; a gap of 16 or more would mean that more was dropped than needed.
  EXPECT_GT(buffer.text.size(), screenshare::kHelperStderrKeep - 16);
  // The kept text has to begin at a line's start, not in the middle of a line that was partly cut.
  EXPECT_TRUE(buffer.text.starts_with("line ")) << buffer.text.substr(0, 20);
  EXPECT_TRUE(buffer.text.ends_with("line 19999\n"));
  // One line longer than the limit keeps its tail, cut at a character's start.
  screenshare::append_stderr_line(buffer, std::string(70000, 'x') + "\xc3\xa9" + "end");
  EXPECT_LE(buffer.text.size(), screenshare::kHelperStderrKeep);
  // The literal is split because a hex escape takes every hex digit that follows: written as one
  // piece, the "e" of "end" would become part of the \xa9 escape.
  EXPECT_TRUE(buffer.text.ends_with("\xc3\xa9" "end\n"));
  EXPECT_TRUE(text::is_valid_utf8(buffer.text));
}

// A helper that exits before it connects makes the launch fail with its last line that is not
// blank, or with a general text if it wrote nothing. The same text goes out as an error event.
TEST_F(camera_helper_stderr, AnEarlyExitIsExplainedByTheLastLine) {
  struct Case {
    const char* name;
    std::string plan;
    std::string message;
  };
  // Only the choice of line skips blanks; the line itself is not trimmed, so "  two words" keeps
  // its two leading spaces after the space of the prefix. In the last case the standard error
  // stays open after the exit, so the launch cannot wait for the pipe's end before it answers.
  const std::vector<Case> cases = {
      {"one line", R"([["stderr", "camera: open /dev/video9: No such file or directory\n"], ["exit", 1]])",
       "Camera capture failed: camera: open /dev/video9: No such file or directory"},
      {"blank lines after", R"([["stderr", "one\n  two words\n\n  \n\n"], ["exit", 1]])",
       "Camera capture failed:   two words"},
      {"silent", R"([["exit", 1]])",
       "Camera capture could not start (helper exited). Check camera permission and try again."},
      {"pipe held open", R"([["stderr", "held\n"], ["hold_stderr", 20], ["exit", 2]])", "Camera capture failed: held"},
  };
  collect_events();
  for (const auto& c : cases) {
    // The case's index, taken from its address in the vector, gives each helper a program name of
    // its own.
    const auto program = helper(std::string("early-") + std::to_string(&c - cases.data()), c.plan);
    const auto began = std::chrono::steady_clock::now();
    auto launched = run(launch_camera_helper(state_, hooks(program)));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(launched) << c.name;
    EXPECT_EQ(launched.error().display(), c.message) << c.name;
    // Not the 20 s the held pipe would take.
    EXPECT_LT(took, std::chrono::seconds(5)) << c.name;
    EXPECT_EQ(events().back(), error_event(c.message)) << c.name;
  }
  const std::string log = log_text();
  const std::string line = "[camera-helper] camera: open /dev/video9: No such file or directory\n";
  // The first and the last place found are equal when the line occurs once, but also when it is
  // missing, since both searches then return npos; the next check rules that out.
  EXPECT_EQ(log.find(line), log.rfind(line)) << "logged once";
  EXPECT_NE(log.find(line), std::string::npos);
  EXPECT_NE(log.find("[camera] helper exited before connecting: exit status: 1"), std::string::npos);
  EXPECT_NE(log.find("[camera] capture failed: Camera capture failed: held"), std::string::npos);
}

// ---- the device list ---------------------------------------------------------------------

class camera_devices : public CameraTest {};

TEST_F(camera_devices, TwoCamerasInOrderAndTheHelperWaits) {
  // The plan's final "read" step keeps the helper waiting for a selection, which is why it is
  // still alive after the listing has returned.
  const auto program = helper("lists", std::string(R"([["connect"], ["cameras", )") + kTwoCameras + "], [\"read\"]]");
  auto listed = run(list_video_devices(state_, hooks(program)));
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(listed->dump(),
            R"({"cameras":[{"id":"/dev/video0","name":"Fake HD Camera"},{"id":"/dev/video2","name":"Fake USB Camera"}]})");
  // A successful listing hands its helper to `pending_helper`, where a preview started later finds
  // it.
  EXPECT_TRUE(camera().pending_helper.has_value());
  EXPECT_TRUE(alive(helper_pid(program)));
  EXPECT_NE(log_text().find("[camera] enumerated 2 camera(s)"), std::string::npos);
  EXPECT_NE(record(program).find("args --socket " + tmp_.string() + "/venlox-camera-"), std::string::npos);
  EXPECT_NE(record(program).find(" --mode camera\n"), std::string::npos);
}

// With no camera to select there is nothing to keep a helper for: the listing ends its own helper,
// and the one left waiting by the earlier listing is gone too.
TEST_F(camera_devices, AListingOfNoCameraLeavesNoHelper) {
  const auto waiting = helper("two", std::string(R"([["connect"], ["cameras", )") + kTwoCameras + "], [\"read\"]]");
  const auto none = helper("none", R"([["connect"], ["cameras", []], ["read"]])");
  ASSERT_TRUE(run(list_video_devices(state_, hooks(waiting))));
  // This count makes the zero below mean something: the first helper really was running before the
  // second listing.
  EXPECT_EQ(running(waiting), 1);
  auto listed = run(list_video_devices(state_, hooks(none)));
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(listed->dump(), R"({"cameras":[]})");
  EXPECT_NE(log_text().find("[camera] enumerated 0 camera(s)"), std::string::npos);
  EXPECT_EQ(running(waiting), 0);
  EXPECT_EQ(running(none), 0);
  EXPECT_FALSE(camera().pending_helper.has_value());
}

// Whatever goes wrong after the connection, a failed listing leaves no process and no pending
// helper, and its event carries the same text as the returned error.
TEST_F(camera_devices, EachFailedListingKillsItsHelper) {
  struct Case {
    const char* name;
    std::string plan;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"error", R"([["connect"], ["error", "no v4l2 here"]])", "Could not list cameras: no v4l2 here"},
      {"time-out", R"([["connect"]])", "Camera enumeration timed out. Please try again."},
      {"end", R"([["connect"], ["close"]])", "Camera helper exited before listing devices."},
      {"read error", R"([["connect"], ["oversize"]])", "Camera enumeration read error: "},
      {"format first", R"([["connect"], ["format", 640, 480]])",
       "Camera helper sent an unexpected message during enumeration."},
  };
  collect_events();
  for (const auto& c : cases) {
    const auto program = helper(std::string("fails-") + std::to_string(&c - cases.data()), c.plan);
    // The short limit is for the time-out case, whose helper connects and then sends nothing; the
    // other cases are decided by what the helper sends or by its closing.
    auto listed = run(list_video_devices(state_, hooks(program, std::chrono::milliseconds(400))));
    ASSERT_FALSE(listed) << c.name;
    // Only the start is compared because the read error's message goes on with a detail that the
    // table does not spell out.
    EXPECT_TRUE(listed.error().display().starts_with(c.message)) << c.name << ": " << listed.error().display();
    EXPECT_FALSE(alive(helper_pid(program))) << c.name;
    EXPECT_FALSE(camera().pending_helper.has_value()) << c.name;
    EXPECT_EQ(events().back(), error_event(listed.error().display())) << c.name;
  }
}

// At most one helper waits for a selection, so a new listing ends the one before it even though
// both succeed.
TEST_F(camera_devices, ASecondListingKillsTheFirstHelper) {
  const std::string plan = std::string(R"([["connect"], ["cameras", )") + kTwoCameras + "], [\"read\"]]";
  const auto first = helper("first", plan);
  const auto second = helper("second", plan);
  ASSERT_TRUE(run(list_video_devices(state_, hooks(first))));
  ASSERT_TRUE(run(list_video_devices(state_, hooks(second))));
  EXPECT_FALSE(alive(helper_pid(first)));
  EXPECT_TRUE(alive(helper_pid(second)));
}

// ---- the preview -------------------------------------------------------------------------

class camera_preview : public CameraTest {};

TEST_F(camera_preview, APendingHelperGetsTheSelectionFirstAndFeedsThePreview) {
  const auto program = helper("previews", std::string(R"([["connect"], ["cameras", )") + kTwoCameras +
                                              R"(], ["read"], ["format", 64, 48], ["frame", 64, 48], ["frame", 64, 48]])");
  ASSERT_TRUE(run(list_video_devices(state_, hooks(program))));
  collect_events();
  auto started = run(start_camera_preview(state_, "/dev/video-unlisted", hooks(program)));
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_FALSE(camera().pending_helper.has_value());
  EXPECT_TRUE(camera().preview_task.has_value());
  EXPECT_TRUE(camera().preview_process != nullptr);
  // One launch for both the listing and the start shows that the preview took over the waiting
  // helper and did not run the program again.
  EXPECT_EQ(launches_, 1);
  // The first thing the helper read is the selection, the id as given.
  EXPECT_NE(record(program).find("6 {\"id\":\"/dev/video-unlisted\"}"), std::string::npos) << record(program);
  run(camera_preview_stop(state_));
  EXPECT_FALSE(alive(helper_pid(program)));
  EXPECT_FALSE(camera().preview_task.has_value());
  // Stopping a preview tells the app nothing, unlike the stop of a published camera, which sends
  // kStopped.
  EXPECT_TRUE(events().empty());
  // Stopping again finds nothing.
  run(camera_preview_stop(state_));
}

// Without a waiting helper the start launches one and expects two answers: first the camera list,
// then, once the selection is sent, a picture format. Anything else in either place fails the
// start, and an error message gets a different text depending on which of the two places it came
// in.
TEST_F(camera_preview, AFreshHelperIsCheckedThenTheFirstAnswerDecides) {
  struct Case {
    const char* name;
    std::string plan;
    std::optional<std::string> message;
  };
  // This is an open beginning of a plan, ending in a comma: each case that passes the list check
  // adds its last step and the closing bracket.
  const std::string listed = std::string(R"(["connect"], ["cameras", )") + kTwoCameras + "], [\"read\"], ";
  // The permission case uses the raw string delimiter "j" because its text contains a parenthesis
  // followed by a quote, which would end a plain raw string early.
  const std::vector<Case> cases = {
      {"picture", "[" + listed + R"(["format", 64, 48]])", std::nullopt},
      {"first message an error", R"([["connect"], ["error", "busy"]])", "Camera error: busy"},
      {"first message not a list", R"([["connect"], ["format", 64, 48]])",
       "Camera helper did not enumerate before selection."},
      {"permission", "[" + listed + R"j(["error", "open: PermissionDenied (os error 13)"]])j",
       "Camera access is blocked. Grant Camera permission in System Settings \u2192 Privacy & Security, then try "
       "again."},
      {"other error", "[" + listed + R"(["error", "Device Busy"]])", "Camera preview failed: Device Busy"},
      {"audio first", "[" + listed + R"(["audio_format"]])", "Camera preview could not start. Please try again."},
      {"end", "[" + listed + R"(["close"]])", "Camera preview could not start. Please try again."},
  };
  collect_events();
  for (const auto& c : cases) {
    const auto program = helper(std::string("fresh-") + std::to_string(&c - cases.data()), c.plan);
    // Events add up over the cases, so a start that succeeds is checked by an unchanged count, not
    // by an empty list.
    const std::size_t before = events().size();
    auto started = run(start_camera_preview(state_, "/dev/video0", hooks(program)));
    if (!c.message) {
      EXPECT_TRUE(started) << c.name;
      EXPECT_EQ(events().size(), before) << c.name;
      EXPECT_TRUE(alive(helper_pid(program))) << c.name;
      // A started preview keeps its helper until it is stopped; without this the check after the
      // branches, which holds for both outcomes, would fail.
      run(camera_preview_stop(state_));
    } else {
      ASSERT_FALSE(started) << c.name;
      EXPECT_EQ(started.error().display(), *c.message) << c.name;
      EXPECT_EQ(events().back(), error_event(*c.message)) << c.name;
      EXPECT_FALSE(camera().preview_process) << c.name;
      EXPECT_FALSE(camera().preview_writer) << c.name;
    }
    EXPECT_FALSE(alive(helper_pid(program))) << c.name;
  }
}

// The second start ends the running preview by itself, with no stop call in between.
TEST_F(camera_preview, ASecondStartReplacesTheFirstHelper) {
  const std::string plan = std::string(R"([["connect"], ["cameras", )") + kTwoCameras + R"(], ["read"], ["format", 64, 48]])";
  const auto first = helper("one", plan);
  const auto second = helper("two", plan);
  ASSERT_TRUE(run(start_camera_preview(state_, "/dev/video0", hooks(first))));
  ASSERT_TRUE(run(start_camera_preview(state_, "/dev/video2", hooks(second))));
  EXPECT_FALSE(alive(helper_pid(first)));
  EXPECT_TRUE(alive(helper_pid(second)));
}

// ---- stops and starts without a call ------------------------------------------------------

class camera_stop_step : public CameraTest {};

// A stop that finds nothing is not counted as one: the generation stays at 0 and no event is sent.
TEST_F(camera_stop_step, NothingToStopChangesNothing) {
  collect_events();
  camera().helper_writer.reset();
  run(camera_stop(state_, std::nullopt));
  EXPECT_EQ(camera().camera_generation, 0u);
  EXPECT_TRUE(events().empty());
}

TEST_F(camera_stop_step, AWaitingHelperIsKilledOnceEvenByTwoStopsAtOnce) {
  const auto program = helper("waits", std::string(R"([["connect"], ["cameras", )") + kTwoCameras + "], [\"read\"]]");
  ASSERT_TRUE(run(list_video_devices(state_, hooks(program))));
  collect_events();
  // A stale generation leaves even the waiting helper alone.
  run(camera_stop(state_, 7));
  // The camera is at generation 0 and the stop named 7, so it did not apply. A stop given no
  // generation, as below, applies to whatever is there.
  EXPECT_TRUE(alive(helper_pid(program)));
  EXPECT_TRUE(events().empty());
  using namespace asio::experimental::awaitable_operators;
  // The && of two awaitables runs them side by side and finishes when both have. The coroutine
  // reaches `this` through the lambda object, which lives until the end of this statement, so
  // run() has to finish the coroutine within it.
  run([this]() -> asio::awaitable<void> {
    auto both = camera_stop(state_, std::nullopt) && camera_stop(state_, std::nullopt);
    co_await std::move(both);
  }());
  EXPECT_FALSE(alive(helper_pid(program)));
  // One of the two stops takes the helper and the other finds nothing left, so there is one event
  // and the generation goes from 0 to 1, not to 2.
  EXPECT_EQ(events(), std::vector<std::string>{kStopped});
  EXPECT_EQ(camera().camera_generation, 1u);
}

TEST_F(camera_stop_step, WithoutARoomTheTrackIsOnlyReleased) {
  collect_events();
  camera().camera_track = "TR_gone";
  camera().camera_source = livekit::LocalVideoSource::create(false);
  camera().camera_generation = 4;
  // The generation matches the camera's, so the stop applies and moves it on to 5; a late stop
  // that still names 4 would no longer match.
  run(camera_stop(state_, 4));
  EXPECT_FALSE(camera().camera_track);
  EXPECT_FALSE(camera().camera_source);
  EXPECT_EQ(camera().camera_generation, 5u);
  EXPECT_EQ(events(), std::vector<std::string>{kStopped});
  // With no room there is nothing to withdraw the track from, so the stop must not try and then
  // log a failure.
  EXPECT_EQ(log_text().find("[camera] unpublish error"), std::string::npos);
}

// The call is checked before anything else happens: the refusal is only returned, with no event,
// no process is launched and the 720 asked for is not stored as the ceiling.
TEST_F(camera_stop_step, OutsideACallTheStartLaunchesNothing) {
  collect_events();
  const auto program = helper("unused", "[]");
  auto started = run(start_camera(state_, "/dev/video0", 720, hooks(program)));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "not in a voice channel \u2014 join voice first");
  EXPECT_EQ(launches_, 0);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(camera().height_ceiling->load(), 0u);
}

// Zero stands for no ceiling in the stored value, so asking for 0 and asking for none end up the
// same, in the log as well.
TEST_F(camera_stop_step, TheCeilingIsStoredAndLogged) {
  struct Case {
    std::optional<std::uint32_t> asked;
    std::uint32_t stored;
    const char* logged;
  };
  for (const Case& c : {Case{720, 720, "[camera] ceiling now Some(720)"}, Case{std::nullopt, 0, "[camera] ceiling now None"},
                        Case{0, 0, "[camera] ceiling now None"}}) {
    run(set_camera_max_height(state_, c.asked));
    EXPECT_EQ(camera().height_ceiling->load(), c.stored);
    EXPECT_NE(log_text().rfind(c.logged), std::string::npos) << c.logged;
  }
}

// ---- the published camera's reading task --------------------------------------------------

class camera_stream : public CameraTest {};

// The reading task carries the generation of the camera it belongs to. When its connection ends,
// it stops the camera and reports the reason only if that generation is still the current one; the
// log line is written either way.
TEST_F(camera_stream, AnEndOnItsOwnStopsTheCameraAndSaysWhy) {
  struct Case {
    const char* name;
    std::vector<capture::Bytes> sent;
    bool stale = false;
    std::vector<std::string> events;
    const char* logged;
  };
  // Events are compared in order: the stop is told before its reason. In the second case the
  // format and the camera list are passed over in mid-stream, and it is the closing after them
  // that ends the camera.
  const std::vector<Case> cases = {
      {"helper error", {capture::encode_error("camera: dequeue frame: No such device (os error 19)")}, false,
       {kStopped, error_event("Camera capture failed: camera: dequeue frame: No such device (os error 19)")},
       "[camera] helper error mid-stream: camera: dequeue frame: No such device (os error 19)"},
      {"closed after ignored messages", {capture::encode_format(640, 480), capture::encode_cameras({})}, false,
       {kStopped, error_event("Camera stopped: the capture device went away.")},
       "[camera] helper closed socket mid-stream"},
      {"read error", {capture::Bytes{1, 0xFF, 0xFF, 0xFF, 0xFF}}, false,
       {kStopped, error_event("Lost the camera-capture connection. Please try again.")}, "[camera] reader error: "},
      {"a newer camera", {}, true, {}, "[camera] helper closed socket mid-stream"},
  };
  collect_events();
  for (const auto& c : cases) {
    {
      // The list is filled from the runtime's side, so it is cleared under its lock.
      std::lock_guard guard(events_lock_);
      events_.clear();
    }
    camera().camera_track = "TR_live";
    // The generation is read before the bump, so in the stale case the task holds n while the
    // camera is already at n + 1, as if a newer camera had taken its place.
    const std::uint64_t generation = camera().camera_generation;
    if (c.stale) camera().camera_generation += 1;
    auto ours = std::make_shared<screenshare::HelperSocket>(runtime_.executor());
    screenshare::HelperSocket theirs(runtime_.executor());
    asio::local::connect_pair(*ours, theirs);
    screenshare::FramePumpConfig config = run(camera_preview_sink(state_, camera().height_ceiling, nullptr));
    auto task = realtime::spawn_abortable(runtime_.executor(), [this, ours, config, generation]() mutable {
      return camera_stream_task(state_, ours, std::move(config), generation);
    });
    // Bytes written before the close can still be read by the other end, so the task gets these
    // messages first and the end of the stream after them.
    for (const auto& bytes : c.sent) asio::write(theirs, asio::buffer(bytes));
    theirs.close();
    events_after(c.events.size());
    // Once the task has ended it has said and logged all it will.
    ASSERT_TRUE(venlox::testing::wait_until([&] { return task.handle.is_finished(); }))
        << c.name << ": the stream task did not end";
    EXPECT_EQ(events(), c.events) << c.name;
    EXPECT_NE(log_text().find(c.logged), std::string::npos) << c.name;
    // The track is gone after an end that applied; in the stale case it belongs to the newer
    // camera and has to stay.
    EXPECT_EQ(camera().camera_track.has_value(), c.stale) << c.name;
    camera().camera_track.reset();
  }
}

TEST_F(camera_stream, PicturesReachThePreviewKeyAndTheCeilingApplies) {
  auto pictures = std::make_shared<std::vector<std::pair<std::uint32_t, std::uint32_t>>>();
  auto seen = std::make_shared<std::mutex>();
  auto ceiling = std::make_shared<std::atomic<std::uint32_t>>(360);
  screenshare::FramePumpConfig config = run(camera_preview_sink(state_, ceiling, nullptr));
  EXPECT_EQ(config.sink.key, "__local_camera_preview__");
  // At least 31,666 microseconds between pictures lets through about 31.6 a second.
  EXPECT_EQ(config.gate.min_interval, std::chrono::microseconds(31'666));
  EXPECT_FALSE(config.sink.publish);
  // The callback holds shared pointers by value, so the list and the mutex stay alive for a call
  // that comes after the test body has returned.
  config.sink.publish = [pictures, seen](const livekit::I420Picture& picture) {
    std::lock_guard guard(*seen);
    pictures->emplace_back(picture.width, picture.height);
  };
  auto ours = std::make_shared<screenshare::HelperSocket>(runtime_.executor());
  screenshare::HelperSocket theirs(runtime_.executor());
  asio::local::connect_pair(*ours, theirs);
  auto task = realtime::spawn_abortable(runtime_.executor(), [this, ours, config]() mutable {
    return camera_preview_task(state_, ours, std::move(config));
  });
  // Four bytes a pixel make a row of 2,560 bytes and a picture of 1,228,800.
  capture::Frame frame{.width = 640, .height = 480, .stride = 640 * 4, .timestamp_us = 1, .bgrx = capture::Bytes(640 * 480 * 4)};
  const capture::CaptureMsg msg = frame;
  // The reading task has to be started before this write: a frame of this size may not fit into
  // the socket's buffer, and the write then finishes only as the task reads.
  run(capture::write_msg(theirs, msg));
  venlox::testing::wait_until([&] {
    std::lock_guard guard(*seen);
    return !pictures->empty();
  });
  task.abort();
  // Nothing here waits for the aborted task to finish, so the list is still read under the lock.
  std::lock_guard guard(*seen);
  ASSERT_FALSE(pictures->empty());
  // The ceiling limits the height and the width follows in proportion: 480 lines come down to 360,
  // a factor of 0.75, and 640 becomes 480.
  EXPECT_EQ(pictures->front(), std::make_pair(480u, 360u));
}

}  // namespace
}  // namespace venlox::engine::camera
