// The voice settings' device tests: the level reports, the monitor's queue, the two tones and
// the event texts as plain values; then the commands' work on the private sound server with a
// pipe source whose level the test sets, and the fixture's sink recorded through its monitor.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "venlox/core/state.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"
#include "venlox/engine/voice/devices/voice_test.hpp"
#include "../../support/voice_harness.hpp"

namespace venlox::engine::voice::voice_test_module_test {
namespace {

namespace fs = std::filesystem;
using Kind = VoiceTestEvent::Kind;

// One tally runs through all the frames, so the results depend on what it carries from frame to
// frame and on its reset after a report. Frames that complete no report add nothing to the list.
std::vector<VoiceTestEvent> tally_all(const std::vector<std::vector<std::int16_t>>& frames) {
  LevelTally tally;
  std::vector<VoiceTestEvent> reports;
  for (const auto& frame : frames) {
    if (auto report = tally_frame(tally, frame)) reports.push_back(*report);
  }
  return reports;
}

TEST(voice_test_levels, EveryThirdBufferReportsPeakAndRmsOfTheThree) {
  using Frames = std::vector<std::vector<std::int16_t>>;
  struct Case {
    const char* name;
    Frames frames;
    // The peak, then the RMS, both as a share of 32768.
    std::vector<std::pair<float, float>> reports;
  };
  // The sample -32768 has no positive counterpart in 16 bits, so its peak stops at 32767 while its
  // RMS reaches 1.0. The RMS is taken over samples, not frames: 1000, -3000, 0 and 2000 give
  // squares of 14e6 over 4 samples, though they came in three frames of unequal length.
  const std::vector<Case> cases = {
      {"three frames of 16384", Frames(3, std::vector<std::int16_t>(480, 16384)), {{0.5f, 0.5f}}},
      {"the most negative sample", Frames(3, std::vector<std::int16_t>(480, -32768)), {{32767.0f / 32768.0f, 1.0f}}},
      {"empty frames", Frames(3), {{0.0f, 0.0f}}},
      {"two frames say nothing", Frames(2, std::vector<std::int16_t>(480, 1000)), {}},
      {"the peak of any of the three", Frames{{1000}, {-3000, 0}, {2000}},
       {{3000.0f / 32768.0f, static_cast<float>(std::sqrt(14e6 / 4)) / 32768.0f}}},
      {"each report starts afresh", Frames{{16384}, {16384}, {16384}, {8192}, {8192}, {8192}},
       {{0.5f, 0.5f}, {0.25f, 0.25f}}},
  };
  for (const auto& c : cases) {
    const auto reports = tally_all(c.frames);
    ASSERT_EQ(reports.size(), c.reports.size()) << c.name;
    for (std::size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].kind, Kind::Frame) << c.name;
      EXPECT_FLOAT_EQ(reports[i].peak, c.reports[i].first) << c.name;
      EXPECT_FLOAT_EQ(reports[i].rms, c.reports[i].second) << c.name;
    }
  }
}

TEST(voice_test_levels, TheMonitorQueueKeepsTheNewest200MillisecondsOnEveryChannel) {
  struct Case {
    std::uint32_t channels;
    // Counted in interleaved samples: 200 ms at 48 kHz is 9600 for one channel, so 19200 for two
    // and 57600 for six.
    std::size_t kept;
  } const cases[] = {{1, 9600}, {2, 19200}, {6, 57600}};
  for (const auto& c : cases) {
    PlaybackQueue queue;
    std::vector<std::int16_t> frame(15000);
    // A ramp, so that neighbouring samples differ and a shift by one would show. The 15000 samples
    // end in 998 and 999.
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::int16_t>(i % 2000);
    monitor_frame(queue, frame, c.channels);
    monitor_frame(queue, frame, c.channels);
    ASSERT_EQ(queue.size(), c.kept) << c.channels;
    std::vector<float> out(queue.size());
    queue.take_front(out);
    // The newest samples stay: the last one of the frame on each channel, in order before it.
    for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
      EXPECT_FLOAT_EQ(out[out.size() - 1 - ch], static_cast<float>(frame.back()) / 32768.0f) << c.channels;
      // One step back on every channel is the sample before the last, 998, which shows that the
      // channels of a step stay together.
      EXPECT_FLOAT_EQ(out[out.size() - c.channels - 1 - ch], static_cast<float>(frame[frame.size() - 2]) / 32768.0f);
    }
  }
  PlaybackQueue short_queue;
  // Two mono samples for two channels become four: each is written once per channel before the
  // next one follows.
  monitor_frame(short_queue, std::vector<std::int16_t>{-32768, 16384}, 2);
  std::vector<float> out(4);
  short_queue.take_front(out);
  EXPECT_EQ(out, (std::vector<float>{-1.0f, -1.0f, 0.5f, 0.5f}));
}

TEST(voice_test_tones, TheSweepAt48kHz) {
  const auto sweep = sweep_tone(48000);
  ASSERT_EQ(sweep.size(), 72000u);
  EXPECT_EQ(sweep.front(), 0.0f);
  EXPECT_EQ(sweep.size() * 1000 / 48000, 1500u);
  // The fades are 960 samples: the envelope is i/960 at the start and 1/960 at the end.
  for (std::size_t i = 1; i < 960; i += 97) EXPECT_LE(std::abs(sweep[i]), 0.15f * i / 960 + 1e-6f) << i;
  EXPECT_LE(std::abs(sweep.back()), 0.15f / 960 + 1e-7f);
  // The fade ends on 1/960 and not on 0, so a fade reaching zero one sample early would fail here.
  EXPECT_GT(std::abs(sweep.back()), 0.0f);
  // Full level between the fades, never above it.
  float inner = 0;
  // The closing fade covers the last 960 samples, and at index 71040 the envelope is still
  // 960/960, so both ends of this range are at full level.
  for (std::size_t i = 960; i <= 71040; ++i) inner = std::max(inner, std::abs(sweep[i]));
  EXPECT_NEAR(inner, 0.15f, 1e-4f);
  // The sweep rises: zero crossings are denser in the last 100 ms than in the first.
  auto crossings = [&](std::size_t from, std::size_t to) {
    std::size_t n = 0;
    // A crossing is a change of sign between neighbours; a sample of exactly 0 counts as not
    // negative.
    for (std::size_t i = from + 1; i < to; ++i) n += (sweep[i - 1] < 0) != (sweep[i] < 0);
    return n;
  };
  // Both windows are 4800 samples, 100 ms, and lie clear of the fades, so the counts compare
  // frequency alone.
  EXPECT_GT(crossings(66000, 70800), 5 * crossings(1000, 5800));
}

TEST(voice_test_tones, TheChimeAt48kHzAndOddRates) {
  const auto chime = chime_tone(48000);
  ASSERT_EQ(chime.size(), 28800u);
  const float notes[] = {523.25f, 659.25f, 783.99f};
  for (std::size_t n = 0; n < 3; ++n) {
    // A note's first sample is already one phase step in, unlike the sweep's, which is 0. The
    // phase starts again with the note: 9600 samples, 200 ms, separate one start from the next.
    const float first = std::sin(notes[n] * 6.2831855f / 48000.0f) * 0.15f;
    EXPECT_FLOAT_EQ(chime[n * 9600], first) << n;
    // Each note decays to e^-4 of its start by its end.
    float tail = 0;
    for (std::size_t i = n * 9600 + 9000; i < (n + 1) * 9600; ++i) tail = std::max(tail, std::abs(chime[i]));
    // The window opens at 9000 of 9600 samples, where the decay has reached e^-3.75, just under
    // the bound of e^-3.7.
    EXPECT_LT(tail, 0.15f * std::exp(-3.7f)) << n;
  }
  // A note's length is cut down to whole samples: 200 ms at a rate of 4 is 0.8 of a sample and
  // gives none, while at 5 it is one sample for each of the three notes.
  EXPECT_TRUE(chime_tone(4).empty());
  EXPECT_EQ(chime_tone(5).size(), 3u);
}

TEST(voice_test_tones, OnlyTheTwoKindsArePlayed) {
  // The kind must match exactly: a capital letter or a trailing space is refused, and the text
  // given is repeated unchanged in the error.
  struct Case {
    const char* kind;
    std::size_t length;
    const char* error;
  } const cases[] = {{"sweep", 72000, ""}, {"chime", 28800, ""}, {"Sweep", 0, "unknown tone kind: Sweep"},
                     {"", 0, "unknown tone kind: "}, {"chime ", 0, "unknown tone kind: chime "}};
  for (const auto& c : cases) {
    const auto tone = test_tone(c.kind, 48000);
    if (*c.error) {
      ASSERT_FALSE(tone) << c.kind;
      EXPECT_EQ(tone.error(), c.error);
    } else {
      ASSERT_TRUE(tone) << c.kind;
      EXPECT_EQ(tone->size(), c.length);
    }
  }
}

TEST(voice_test_levels, EventsAreWrittenAsTheInterfaceReadsThem) {
  struct Case {
    VoiceTestEvent event;
    // Compared as text, so the order of the keys matters too. The 0.3 is the telling value: a
    // float simply widened to double would be written as 0.30000001192092896. Whole values keep
    // their decimal point.
    const char* json;
  } const cases[] = {
      {{Kind::Frame, 0.3f, 0.5f}, R"({"type":"frame","peak":0.3,"rms":0.5})"},
      {{Kind::Frame, 0.0f, 1.0f}, R"({"type":"frame","peak":0.0,"rms":1.0})"},
      {{Kind::RecordingStarted}, R"({"type":"recording_started"})"},
      {{Kind::RecordingFinished}, R"({"type":"recording_finished"})"},
      {{Kind::PlaybackStarted}, R"({"type":"playback_started"})"},
      {{Kind::PlaybackFinished}, R"({"type":"playback_finished"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(voice_test_event_json(c.event).dump(), c.json);
}

// The commands' work on the private server: a mono pipe source the test feeds with a square
// wave of the level it sets, and the fixture's sink.
class voice_test_devices : public testing::VoiceModulesTest {
 protected:
  void SetUp() override {
    VoiceModulesTest::SetUp();
    fifo_ = load_pipe_source("vtest_level");
    fs::create_directories(log_dir_ / "data");
    state_ = core::AppState::create(core::AppConfig{}, std::make_shared<core::ProcessContext>(runtime_),
                                    std::make_shared<core::DataPaths>(log_dir_ / "data", true));
    // Set before any command runs, so that the devices the tests open are looked up with the
    // fixture's environment.
    voice_audio(state_->process())->environment = env_.lookup();
    // Written without blocking: an idle source stops reading its FIFO, and a blocked writer
    // would hold the test's end.
    feeder_ = std::jthread([this](std::stop_token stop) {
      std::vector<std::int16_t> block(480);
      int fd = -1;
      while (!stop.stop_requested()) {
        // Opening a FIFO for writing without blocking fails while nobody reads it. The descriptor
        // then stays negative and the next round, 10 ms later, tries again.
        if (fd < 0) fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        const std::int16_t level = level_.load();
        // The sign alternates from sample to sample, so every sample has the same magnitude and
        // peak and RMS agree: a level of 16384 reads as 0.5.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::int16_t>(i % 2 ? level : -level);
        // A full pipe drops the block. At 960 bytes the write is below the size a pipe takes whole
        // or not at all, so the reader never gets half a sample.
        if (fd >= 0) (void)::write(fd, block.data(), block.size() * sizeof(std::int16_t));
        // 480 samples every 10 ms is about the pace of 48 kHz.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (fd >= 0) ::close(fd);
    });
    auto sink = std::make_shared<const VoiceTestEventSink>([this](const VoiceTestEvent& event) {
      // Events arrive from the runtime's threads while the test reads the list, hence the lock
      // here and the copy in events().
      std::lock_guard guard(events_mutex_);
      events_.push_back(event);
    });
    // Waits until the subscription is in place, so the first event of a test is not missed.
    run(subscribe_voice_test_events(state_, std::move(sink)));
  }
  // The commands are stopped while the state and the feeder still exist. Assigning an empty
  // jthread asks the feeder to stop and joins it; the state goes next, and the fixture's own parts
  // last.
  void TearDown() override {
    run(stop_mic_test(state_));
    run(stop_test_playback(state_));
    feeder_ = {};
    state_.reset();
    VoiceModulesTest::TearDown();
  }
  // Blocks until the coroutine has ended, so it belongs on the test's thread: called from the
  // runtime's threads, it would hold one that the coroutine may need.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future).get();
  }
  std::vector<VoiceTestEvent> events() {
    std::lock_guard guard(events_mutex_);
    return events_;
  }
  // How many level reports arrive depends on timing, so the order of the other events is compared
  // without them.
  std::vector<Kind> kinds_without_frames() {
    std::vector<Kind> kinds;
    for (const auto& e : events()) if (e.kind != Kind::Frame) kinds.push_back(e.kind);
    return kinds;
  }
  std::size_t frame_count() {
    std::size_t n = 0;
    for (const auto& e : events()) n += e.kind == Kind::Frame;
    return n;
  }
  // Looks at the latest event alone, so it is false before the first event and when another kind
  // came last. The tolerance is far smaller than the gaps between the levels used, 0.5, 0.25 and
  // 0.125.
  bool last_peak_near(float peak) {
    const auto all = events();
    return !all.empty() && all.back().kind == Kind::Frame && std::abs(all.back().peak - peak) < 2e-3f;
  }
  VoiceTestState snapshot() {
    // Copies the state under the slot's lock. The shared pointer is a parameter rather than a
    // capture, so the coroutine's own frame keeps it alive across the wait.
    return run([](std::shared_ptr<core::AppState> s) -> boost::asio::awaitable<VoiceTestState> {
      auto slot = voice_test_slot(*s);
      auto guard = co_await slot->lock.lock();
      co_return slot->state;
    }(state_));
  }
  const std::string level_source_ = "pulseaudio:vtest_level";
  core::Runtime runtime_{2, 2};
  std::shared_ptr<core::AppState> state_;
  fs::path fifo_;
  // The feeder reads this once per block, so a new level reaches the pipe within about 10 ms.
  std::atomic<std::int16_t> level_{16384};
  // Declared after the path and the level it reads, so it is stopped and joined before they are
  // destroyed, even if TearDown did not get that far.
  std::jthread feeder_;
  std::mutex events_mutex_;
  std::vector<VoiceTestEvent> events_;
};

TEST_F(voice_test_devices, TheMeterFollowsTheSourceAndStopsWhileSelfMuted) {
  auto started = run(start_mic_test(state_, level_source_, "default", false));
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_TRUE(testing::eventually([&] { return last_peak_near(0.5f); })) << frame_count();
  level_.store(8192);
  EXPECT_TRUE(testing::eventually([&] { return last_peak_near(0.25f); }));
  EXPECT_FALSE(snapshot().output_ring) << "no monitor, no output";

  // Muted, the source turns quieter: a frame at the new level could only come from a buffer
  // captured while muted. Another client of the same source shows when half a second of the
  // quieter blocks has been delivered, to the meter's stream as much as to it.
  voice_session_slot(*state_)->session.self_muted_flag->store(true);
  level_.store(4096);
  testing::SourceRecorder same_source;
  ASSERT_TRUE(same_source.start(audio(), "vtest_level"));
  const auto quieter_samples = [&] {
    const auto got = same_source.recorded();
    // The wave swings between -0.125 and 0.125, 4096 of 32768, so the magnitude is what is
    // compared.
    return std::count_if(got.begin(), got.end(), [](float s) { return std::abs(std::abs(s) - 0.125f) < 2e-3f; });
  };
  ASSERT_TRUE(testing::eventually([&] { return quieter_samples() >= 48000; })) << quieter_samples();
  const auto quieter_frames = [&] {
    const auto all = events();
    // Searches every event so far and not just the latest, so a single report at the new level
    // while muted would be caught.
    return std::count_if(all.begin(), all.end(),
                         [](const VoiceTestEvent& e) { return e.kind == Kind::Frame && std::abs(e.peak - 0.125f) < 2e-3f; });
  };
  EXPECT_EQ(quieter_frames(), 0) << "no buffers arrive while self-muted";
  voice_session_slot(*state_)->session.self_muted_flag->store(false);
  // The same test goes on without a restart, so muting must hold the reports back without ending
  // the meter.
  EXPECT_TRUE(testing::eventually([&] { return quieter_frames() > 0; }));

  run(stop_mic_test(state_));
  const auto stopped = snapshot();
  EXPECT_FALSE(stopped.mic_stream);
  EXPECT_FALSE(stopped.mic_task);
  EXPECT_FALSE(stopped.monitor_enabled->load());
}

TEST_F(voice_test_devices, TheMonitorPlaysTheMicrophoneOnTheChosenOutput) {
  // Recording starts before the monitor does, so nothing it plays can be missed.
  testing::SourceRecorder recorder;
  ASSERT_TRUE(recorder.start(audio(), testing::kMonitorName));
  auto started = run(start_mic_test(state_, level_source_, testing::kSinkId, true));
  ASSERT_TRUE(started) << started.error().display();
  const auto open = snapshot();
  ASSERT_TRUE(open.output_ring);
  EXPECT_EQ(open.output_device, testing::kSinkId);
  EXPECT_TRUE(open.monitor_enabled->load());
  EXPECT_TRUE(testing::eventually([&] {
    const auto got = recorder.recorded();
    return std::any_of(got.begin(), got.end(), [](float s) { return std::abs(s) > 0.2f; });
  }));
  // Off: the output stays open for the next use of the same device.
  ASSERT_TRUE(run(set_mic_test_monitor(state_, false, testing::kSinkId)));
  EXPECT_FALSE(snapshot().monitor_enabled->load());
  // The same ring, not merely one for the same device: reopening the output would replace it.
  EXPECT_EQ(snapshot().output_ring, open.output_ring);
}

TEST_F(voice_test_devices, RecordingNothingStillSendsTheFourEventsInOrder) {
  const auto asked = std::chrono::steady_clock::now();
  auto started = run(record_and_play_back(state_, level_source_, testing::kSinkId, 0));
  ASSERT_TRUE(started) << started.error().display();
  ASSERT_TRUE(testing::eventually([&] { return kinds_without_frames().size() == 4; }));
  EXPECT_EQ(kinds_without_frames(), (std::vector<Kind>{Kind::RecordingStarted, Kind::RecordingFinished,
                                                       Kind::PlaybackStarted, Kind::PlaybackFinished}));
  EXPECT_EQ(frame_count(), 0u);
  // Even a recording of 0 ms takes at least 50 ms to reach its last event.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(50));
  // Read with no further wait, so a device still held some time after the last event would show
  // here.
  const auto done = snapshot();
  EXPECT_FALSE(done.output_ring);
  EXPECT_FALSE(done.mic_stream);
}

TEST_F(voice_test_devices, ASecondIsRecordedWithItsLevelsAndPlayedOnTheSink) {
  testing::SourceRecorder recorder;
  ASSERT_TRUE(recorder.start(audio(), testing::kMonitorName));
  auto started = run(record_and_play_back(state_, level_source_, testing::kSinkId, 1000));
  ASSERT_TRUE(started) << started.error().display();
  ASSERT_TRUE(testing::eventually([&] { return kinds_without_frames().size() == 4; }));
  const auto all = events();
  ASSERT_EQ(all.front().kind, Kind::RecordingStarted);
  // Frames only while recording, every one at the source's level.
  std::size_t frames = 0;
  // Event 0 is the start, so the frames begin at 1. The loop needs no bound, since the four other
  // events have arrived and one of them ends it. With three frames, the recording's end is at
  // index 4.
  for (std::size_t i = 1; all[i].kind == Kind::Frame; ++i, ++frames) EXPECT_NEAR(all[i].peak, 0.5f, 2e-3f) << i;
  EXPECT_GT(frames, 0u);
  EXPECT_EQ(all[frames + 1].kind, Kind::RecordingFinished);
  const auto got = recorder.recorded();
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](float s) { return std::abs(s) > 0.4f; }))
      << "the recording was played on the sink";
}

TEST_F(voice_test_devices, RefusalsSayWhatWasWrong) {
  // One millisecond over the limit. The refusal comes before any event is sent.
  const auto too_long = run(record_and_play_back(state_, level_source_, testing::kSinkId, 60001));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().display(), "durationMs must be at most 60000");
  EXPECT_TRUE(events().empty());

  // The kind is checked after the output has been opened, which is why the snapshot below finds
  // the device in place.
  const auto kind = run(play_test_tone(state_, testing::kSinkId, "Sweep"));
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().display(), "unknown tone kind: Sweep");
  EXPECT_EQ(snapshot().output_device, testing::kSinkId) << "the output opened for it stays open";
}

TEST_F(voice_test_devices, ATonePlaysItsLengthAndClosesTheOutput) {
  testing::SourceRecorder recorder;
  ASSERT_TRUE(recorder.start(audio(), testing::kMonitorName));
  const auto asked = std::chrono::steady_clock::now();
  auto played = run(play_test_tone(state_, testing::kSinkId, "chime"));
  ASSERT_TRUE(played) << played.error().display();
  ASSERT_TRUE(testing::eventually([&] { return kinds_without_frames().size() == 2; }));
  EXPECT_EQ(kinds_without_frames(), (std::vector<Kind>{Kind::PlaybackStarted, Kind::PlaybackFinished}));
  // 600 ms of chime and the 250 ms after it.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(850));
  EXPECT_FALSE(snapshot().output_ring);
  const auto got = recorder.recorded();
  // The chime starts its notes at 0.15, so 0.1 is reached near a note's start and not in its tail.
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](float s) { return std::abs(s) > 0.1f; }));
}

TEST_F(voice_test_devices, StoppingAPlaybackSendsNothingMore) {
  auto played = run(play_test_tone(state_, testing::kSinkId, "sweep"));
  ASSERT_TRUE(played);
  // Wait for the start to be reported, so that the stop meets a playback under way.
  ASSERT_TRUE(testing::eventually([&] { return kinds_without_frames().size() == 1; }));
  // The handle is taken before the stop, so the task's end can be watched even after the state has
  // let go of it.
  const auto playing = snapshot().playback_task;
  ASSERT_TRUE(playing);
  run(stop_test_playback(state_));
  // Once the task has ended it sends nothing; had it not been stopped it would end only after
  // the sweep and its tail, telling its end first.
  ASSERT_TRUE(testing::eventually([&] { return playing->handle.is_finished(); }));
  EXPECT_EQ(kinds_without_frames(), (std::vector<Kind>{Kind::PlaybackStarted}));
  EXPECT_FALSE(snapshot().output_ring);
}

}  // namespace
}  // namespace venlox::engine::voice::voice_test_module_test
