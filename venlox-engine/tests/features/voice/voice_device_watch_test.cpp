// The watch over the sound server's devices and the handler that follows it, on the suite's
// private server: which server events become messages, how the watch ends (a dead server, a
// socket that never answers, none at all), how messages are batched, and what one batch does
// to the interface, the cached host, the sound-effect output and the call's devices.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "owned_thread.hpp"
#include "pcmlink/pulse/server_watch.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"
#include "venlox/engine/voice/devices/audio_host.hpp"
#include "venlox/engine/voice/devices/device_watch.hpp"
#include "venlox/engine/voice/effects/sound_effects.hpp"
#include "sfx_harness.hpp"
#include "../../support/logged_state_fixture.hpp"
#include "venlox/engine/voice/playback/voice_playback.hpp"
#include "../../support/voice_harness.hpp"

namespace venlox::engine::voice {
namespace {

namespace asio = boost::asio;
using testing::count_lines_with;
using testing::eventually;
using venlox::testing::PulseServer;
using std::chrono::milliseconds;

const std::string kWatchingLine = "[voice] watching the audio server for device changes";
const std::string kEndedLine = "[voice] audio-server watch ended: ";
const std::string kSfxMovedLine = "[sfx] default output changed; reopening on the next sound";

// What the interface was told, counted.
struct EventCounter {
  std::atomic<int> devices_changed{0};
  std::atomic<int> other{0};
  std::shared_ptr<const VoiceEventSink> sink() {
    return std::make_shared<const VoiceEventSink>([this](VoiceEvent event) -> std::expected<void, std::string> {
      (std::holds_alternative<AudioDevicesChanged>(event) ? devices_changed : other)++;
      return {};
    });
  }
};

// A clock the test sets.
struct SetClock {
  std::mutex mutex;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  ReopenClock reader() {
    return [this] {
      std::lock_guard guard(mutex);
      return now;
    };
  }
  void advance(milliseconds by) {
    std::lock_guard guard(mutex);
    now += by;
  }
};

// The batch windows' clock as a test sees it: how many messages the handler took in (it waits on
// the window once for each) and how many windows it opened. On the steady clock unless the test
// holds it; a held clock moves only when the test moves it, so what falls in a window is the
// test's choice and never the machine's speed.
struct WindowProbe {
  std::mutex mutex;
  bool held = false;
  std::chrono::steady_clock::time_point held_now;
  std::optional<std::chrono::steady_clock::time_point> last_end;
  int taken = 0;
  int windows = 0;

  std::chrono::steady_clock::time_point now() {
    std::lock_guard guard(mutex);
    return held ? held_now : std::chrono::steady_clock::now();
  }
  void hold() {
    std::lock_guard guard(mutex);
    held = true;
    held_now = std::chrono::steady_clock::now();
  }
  // Back on the steady clock: a handler a test leaves behind works on by itself.
  void release() {
    std::lock_guard guard(mutex);
    held = false;
  }
  // Moves a held clock on; the steady clock moves by itself.
  void advance(milliseconds by) {
    std::lock_guard guard(mutex);
    if (held) held_now += by;
  }
  int taken_in() {
    std::lock_guard guard(mutex);
    return taken;
  }
  int opened() {
    std::lock_guard guard(mutex);
    return windows;
  }
  // Each window ends at its own time (the first message's arrival and the window's length), so
  // a new end is a new window.
  void count_wait(std::chrono::steady_clock::time_point end) {
    std::lock_guard guard(mutex);
    ++taken;
    if (last_end != end) ++windows;
    last_end = end;
  }
};

BatchWindowClock probed_window_clock(std::shared_ptr<WindowProbe> probe) {
  BatchWindowClock clock;
  clock.now = [probe] { return probe->now(); };
  clock.wait_until = [probe](std::chrono::steady_clock::time_point end) -> asio::awaitable<void> {
    probe->count_wait(end);
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (probe->now() < end) {
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
      tick.expires_after(milliseconds(1));
      auto [error] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
    }
  };
  return clock;
}

// The microphone switches the handler asked for, with what it asked.
struct MicSwitches {
  std::mutex mutex;
  std::vector<std::string> asked;
  std::optional<core::CoreError> answer;
  std::function<asio::awaitable<SwitchResult>(std::string)> fn() {
    return [this](std::string requested) -> asio::awaitable<SwitchResult> {
      std::lock_guard guard(mutex);
      asked.push_back(requested);
      if (answer) co_return std::unexpected(*answer);
      co_return SwitchResult{};
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard guard(mutex);
    return asked;
  }
};

// How many messages the receiver holds right now.
std::size_t drain_count(core::UnboundedReceiver<VoiceDeviceEvent>& receiver, std::vector<VoiceDeviceEvent>* into = nullptr) {
  std::size_t n = 0;
  while (auto event = receiver.try_receive()) {
    if (into) into->push_back(*event);
    ++n;
  }
  return n;
}

using testing::sinks_of_streams;

std::string server_default_sink(const PulseServer& server) {
  auto named = server.pactl({"get-default-sink"}).value_or("");
  while (!named.empty() && (named.back() == '\n' || named.back() == ' ')) named.pop_back();
  return named;
}

TEST(VoiceDeviceWatchEvents, OnlyPlugsUnplugsAndServerEventsCount) {
  struct Case {
    const char* name;
    std::uint32_t event;
    bool counts;
  } const cases[] = {
      {"sink new", 0x00 | 0x00, true},       {"sink remove", 0x00 | 0x20, true},
      {"sink change (volume)", 0x00 | 0x10, false},
      {"source new", 0x01 | 0x00, true},     {"source remove", 0x01 | 0x20, true},
      {"source change (mute)", 0x01 | 0x10, false},
      {"server change", 0x07 | 0x10, true},  {"server new", 0x07 | 0x00, true},
      {"sink input new", 0x02 | 0x00, false}, {"module new", 0x04 | 0x00, false},
      {"card change (port)", 0x09 | 0x10, false}, {"client remove", 0x05 | 0x20, false},
  };
  for (const auto& c : cases) EXPECT_EQ(pcmlink::is_device_change_event(c.event), c.counts) << c.name;
}

TEST(VoiceDeviceWatchEvents, ABatchSaysWhatChangedAndKeepsEachFailedGenerationOnce) {
  struct Case {
    const char* name;
    std::vector<VoiceDeviceEvent> events;
    DeviceBatch batch;
  };
  const std::vector<Case> cases = {
      {"server changes", {ServerChanged{}, ServerChanged{}}, {.changed = true}},
      {"an ended watch", {WatchEnded{}}, {.changed = true, .watch_ended = true}},
      {"failures alone",
       {StreamLost{kDirectionInput, 4}, StreamLost{kDirectionOutput, 5}, StreamLost{kDirectionInput, 3}},
       {.mic_failed = {4, 3}, .speaker_failed = {5}}},
      // A dead server makes one speaker report its loss twice.
      {"a loss reported twice",
       {StreamLost{kDirectionOutput, 7}, ServerChanged{}, StreamLost{kDirectionOutput, 7}, WatchEnded{}},
       {.changed = true, .watch_ended = true, .speaker_failed = {7}}},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize_device_batch(c.events), c.batch) << c.name;
}

// What a test's handler reports to it. Shared with the handler, which outlives the test.
struct HandlerProbe {
  EventCounter events;
  MicSwitches mic;
  SetClock clock;
  std::shared_ptr<WindowProbe> window = std::make_shared<WindowProbe>();
  std::atomic<int> batches_read{0};
  std::atomic<int> batches_done{0};
};

// The handlers and watches the tests start end with the process, as in the program, so they run
// on a runtime that lives as long. A handler whose voice record is gone ends at its next message.
core::Runtime& device_watch_runtime() {
  static auto* runtime = new core::Runtime(2, 3);
  return *runtime;
}

// The suite's server with the run's channel open, a handler that can be started on demand and a
// call record the handler reaches.
class VoiceDeviceWatch : public testing::VoiceSinkTest {
 protected:
  void SetUp() override {
    VoiceSinkTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(server().set_default_sink(PulseServer::kSinkName));
    record_ = std::make_shared<DeviceCallRecord>(runtime_.executor(), playback_.speaker);
    record_->event_sink = std::make_shared<const VoiceEventSink>([probe = probe_](VoiceEvent event) {
      return (*probe->events.sink())(std::move(event));
    });
  }
  void TearDown() override {
    // Whatever the handler still works on is finished before the test lets go of its devices;
    // then it goes on on the steady clock, and ends at its next message.
    if (handler_started_) settle();
    window_->release();
    if (sfx_slot_) {
      auto guard = lock_sfx_output_slot(*sfx_slot_);
      auto taken = std::exchange(guard.contents, std::nullopt);
      guard.lock.unlock();
      clear_sfx_output_slot(std::move(taken));
    }
    record_->call.call_active = false;
    std::optional<SpeakerStream> left;
    {
      std::lock_guard guard(playback_.speaker->mutex);
      left = std::exchange(playback_.speaker->output, std::nullopt);
    }
    left.reset();
    VoiceSinkTest::TearDown();
  }

  SpeakerSwitchDeps speaker_deps() { return SpeakerSwitchDeps{audio_, &runtime_.blocking_pool(), {}}; }

  void start_handler() {
    auto probe = probe_;
    auto switch_mic = [probe](std::string requested) { return probe->mic.fn()(std::move(requested)); };
    DeviceChangeDeps deps{.blocking_pool = &runtime_.blocking_pool(),
                          .call = call_record_access(record_, audio_, &runtime_.blocking_pool(), switch_mic),
                          .sfx_slot = sfx_slot_,
                          .clock = [probe] { return probe->clock.reader()(); },
                          .window_clock = probed_window_clock(probe->window),
                          .batch_done = [probe] { ++probe->batches_done; }};
    // Every read of the call is one batch being worked on.
    deps.call.read = [read = deps.call.read, probe]() -> asio::awaitable<CallDevicesSnapshot> {
      auto reading = read();
      auto copy = co_await std::move(reading);
      ++probe->batches_read;
      co_return copy;
    };
    ASSERT_TRUE(start_device_change_handler_on(runtime_.executor(), audio_, std::move(deps)));
    handler_started_ = true;
  }
  bool post(VoiceDeviceEvent event) { return audio().device_events->send(event); }

  void start_watch() {
    const std::size_t before = count_lines_with(logged(), kWatchingLine);
    start_audio_server_watch(audio());
    ASSERT_TRUE(eventually([&] { return count_lines_with(logged(), kWatchingLine) == before + 1; }));
  }

  std::expected<void, core::CoreError> open_speaker(std::optional<std::string> device) {
    record_->call.call_active = true;
    auto task = switch_speaker_output(record_->call, speaker_deps(), std::move(device), false);
    return asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future).get();
  }
  std::optional<std::string> speaker_name() {
    std::lock_guard guard(playback_.speaker->mutex);
    return playback_.speaker->opened_device_name;
  }
  std::uint64_t speaker_generation() {
    std::lock_guard guard(playback_.speaker->mutex);
    return playback_.speaker->generation;
  }
  // Ends a held clock's open window: its batch is then worked on.
  void close_window() { window_->advance(kDeviceBatchWindow); }
  // Waits until every window opened so far is over and its batch done, then posts a server
  // change in a batch of its own and waits until that batch is done too.
  void settle() {
    ASSERT_TRUE(eventually([&] {
      close_window();
      return window_->opened() == batches_done_;
    }));
    const int opened = window_->opened();
    ASSERT_TRUE(post(ServerChanged{}));
    ASSERT_TRUE(eventually([&] {
      if (window_->opened() == opened) return false;
      close_window();
      return batches_done_ == window_->opened();
    }));
  }
  // Waits until the handler has taken in this many messages since the run's first.
  bool taken_in(int messages) {
    return eventually([&] { return window_->taken_in() >= messages; });
  }

  core::Runtime& runtime_ = device_watch_runtime();
  VoicePlayback playback_;
  std::shared_ptr<DeviceCallRecord> record_;
  std::shared_ptr<HandlerProbe> probe_ = std::make_shared<HandlerProbe>();
  EventCounter& events_ = probe_->events;
  MicSwitches& mic_ = probe_->mic;
  SetClock& clock_ = probe_->clock;
  std::shared_ptr<WindowProbe>& window_ = probe_->window;
  std::atomic<int>& batches_read_ = probe_->batches_read;
  std::atomic<int>& batches_done_ = probe_->batches_done;
  std::shared_ptr<SfxOutputSlot> sfx_slot_;
  bool handler_started_ = false;
};

TEST_F(VoiceDeviceWatch, PlugsUnplugsAndDefaultChangesPostAndVolumeChangesDoNot) {
  auto receiver = audio().device_events->open();
  ASSERT_TRUE(receiver);
  start_watch();
  EXPECT_TRUE(*audio().audio_watch_running);
  // A second start while one watch runs starts nothing.
  start_audio_server_watch(audio());

  std::string current_default = PulseServer::kSinkName;
  auto other_default = [&] { return current_default == "vtest_out" ? std::string(PulseServer::kSinkName) : "vtest_out"; };
  struct Step {
    const char* name;
    std::vector<std::string> pactl;  // empty: change the default sink
    std::size_t messages;
  };
  const std::vector<Step> steps = {
      // The sink comes with its monitor, a source of its own.
      {"a null sink is loaded", {"load-module", "module-null-sink", "sink_name=watch_plug"}, 2},
      {"a sink's volume changes", {"set-sink-volume", "vtest_out", "50%"}, 0},
      {"a source is muted", {"set-source-mute", PulseServer::kNullSourceName, "1"}, 0},
      {"the default sink changes", {}, 1},
  };
  // A step's messages come before its marker's, but they are all alike: how many each step made
  // is known for certain only once the last message is one of another kind. Each step waits
  // for as many as it should make, and a killed server's end of the watch closes the count.
  std::size_t expected = 0;
  std::size_t n = 0;
  std::vector<VoiceDeviceEvent> got;
  std::vector<std::string> loaded;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto args = step.pactl;
    if (args.empty()) {
      args = {"set-default-sink", other_default()};
      current_default = other_default();
    }
    auto done = server().pactl(args);
    ASSERT_TRUE(done.has_value()) << done.error();
    if (args[0] == "load-module") loaded.push_back(*done);
    // A marker that posts exactly one message follows; once it arrived, whatever the step made
    // has arrived before it.
    auto marker = server().pactl({"set-default-sink", other_default()});
    ASSERT_TRUE(marker.has_value()) << marker.error();
    current_default = other_default();
    expected += step.messages + 1;
    ASSERT_TRUE(eventually([&] { return (n += drain_count(*receiver, &got)) >= expected; })) << n;
  }
  // An unplug posts as a plug does: the sink and its monitor.
  ASSERT_TRUE(server().unload_module(static_cast<std::uint32_t>(std::stoul(loaded.at(0)))));
  expected += 2;
  ASSERT_TRUE(eventually([&] { return (n += drain_count(*receiver, &got)) >= expected; })) << n;

  EXPECT_EQ(count_lines_with(logged(), kEndedLine), 0u);
  EXPECT_TRUE(*audio().audio_watch_running);
  EXPECT_EQ(count_lines_with(logged(), kWatchingLine), 1u);

  // The server's end is the watch's last message; everything before it is in.
  server().kill9();
  ASSERT_TRUE(eventually([&] {
    n += drain_count(*receiver, &got);
    return !got.empty() && std::holds_alternative<WatchEnded>(got.back());
  }));
  got.pop_back();
  EXPECT_EQ(got.size(), expected);
  for (const auto& event : got) EXPECT_TRUE(std::holds_alternative<ServerChanged>(event));
  ASSERT_TRUE(server().restart());
  modules_.clear();
  load("module-null-sink", "sink_name=vtest_out format=float32le rate=48000 channels=2");
  forget_audio_host(audio());
}


TEST_F(VoiceDeviceWatch, WhatArrivesWithinTheWindowIsOneBatchAndALaterMessageStartsAnother) {
  window_->hold();
  start_handler();
  start_watch();
  // A headset arrives: its sink with its monitor, its source and the default moving to it, all
  // before the window moves on.
  load("module-null-sink", "sink_name=watch_headset");
  load("module-null-source", "source_name=watch_headset_mic");
  ASSERT_TRUE(server().set_default_sink("watch_headset"));
  ASSERT_TRUE(taken_in(4)) << window_->taken_in();
  EXPECT_EQ(window_->opened(), 1);
  EXPECT_EQ(batches_done_, 0) << "the window is still open";
  window_->advance(kDeviceBatchWindow);
  ASSERT_TRUE(eventually([&] { return batches_done_ == 1; }));
  EXPECT_EQ(events_.devices_changed, 1);
  EXPECT_EQ(batches_read_, 1);
  EXPECT_EQ(window_->taken_in(), 4) << "nothing else came";

  // The window is timed from its first message and does not stretch: a message 200 ms after
  // the first is in its batch, one 300 ms after the first (100 ms after the second) in the next.
  ASSERT_TRUE(post(ServerChanged{}));
  ASSERT_TRUE(taken_in(5));
  window_->advance(milliseconds(200));
  ASSERT_TRUE(post(ServerChanged{}));
  ASSERT_TRUE(taken_in(6));
  window_->advance(milliseconds(100));
  ASSERT_TRUE(eventually([&] { return batches_done_ == 2; })) << "the window outlived its first message by 300 ms";
  EXPECT_EQ(window_->opened(), 2);
  EXPECT_EQ(events_.devices_changed, 2);
  ASSERT_TRUE(post(ServerChanged{}));
  ASSERT_TRUE(taken_in(7));
  EXPECT_EQ(window_->opened(), 3);
  window_->advance(kDeviceBatchWindow);
  ASSERT_TRUE(eventually([&] { return events_.devices_changed == 3; }));
  EXPECT_EQ(batches_read_, 3);

  // Stream failures alone are worked on (no call here, so nothing reopens) but not told.
  ASSERT_TRUE(post(StreamLost{kDirectionOutput, 999}));
  ASSERT_TRUE(post(StreamLost{kDirectionInput, 998}));
  ASSERT_TRUE(taken_in(9));
  settle();
  EXPECT_EQ(batches_read_, 5);
  EXPECT_EQ(events_.devices_changed, 4);
  EXPECT_EQ(events_.other, 0);
  EXPECT_TRUE(mic_.seen().empty());
  EXPECT_EQ(count_lines_with(logged(), "; reopening"), 0u);
  ASSERT_TRUE(server().set_default_sink(PulseServer::kSinkName));
}

TEST_F(VoiceDeviceWatch, TheMicrophoneIsReopenedOnlyWhenLostOrMovedAndAFailedSwitchIsLogged) {
  const auto resolved = resolve_device_choices(audio(), true, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(resolved.input);
  struct Case {
    const char* name;
    std::optional<DeviceInUse> mic;
    std::optional<std::string> requested;
    std::vector<std::uint64_t> failed;
    std::optional<std::string> refusal;
    std::vector<std::string> asked;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"no saved choice, now another device", DeviceInUse{"pulseaudio:unplugged", 3}, std::nullopt, {}, std::nullopt,
       {"default"}, {"[voice] mic choice now resolves to another device; reopening"}},
      {"the saved device lost", DeviceInUse{testing::kPipeSourceId, 5}, testing::kPipeSourceId, {5}, std::nullopt,
       {testing::kPipeSourceId}, {"[voice] mic device lost; reopening"}},
      {"a loss of an older stream", DeviceInUse{testing::kPipeSourceId, 6}, testing::kPipeSourceId, {5}, std::nullopt,
       {}, {}},
      {"still on the default", DeviceInUse{*resolved.input, 7}, std::nullopt, {}, std::nullopt, {}, {}},
      {"no microphone in use", std::nullopt, std::nullopt, {5}, std::nullopt, {}, {}},
      {"the switch fails", DeviceInUse{testing::kPipeSourceId, 8}, testing::kPipeSourceId, {8},
       "no mic session to switch", {testing::kPipeSourceId},
       {"[voice] mic device lost; reopening", "[voice] mic reopen after a device change failed: no mic session to switch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MicSwitches switches;
    if (c.refusal) switches.answer = core::CoreError::message(*c.refusal);
    auto record = std::make_shared<DeviceCallRecord>(runtime_.executor(), playback_.speaker);
    record->mic = c.mic;
    record->requested_mic = c.requested;
    DeviceChangeDeps deps{.blocking_pool = &runtime_.blocking_pool(),
                          .call = call_record_access(record, audio_, &runtime_.blocking_pool(), switches.fn()),
                          .clock = clock_.reader()};
    DeviceHandlerState state;
    const std::size_t lines_before = logged().size();
    auto batch = process_device_batch(audio_, DeviceBatch{.mic_failed = c.failed}, state, deps);
    asio::co_spawn(runtime_.executor(), std::move(batch), asio::use_future).get();
    EXPECT_EQ(switches.seen(), c.asked);
    auto lines = logged();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lines_before));
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(VoiceDeviceWatch, AnUnpluggedDefaultMovesTheSpeakerOnceAndStaleOrRepeatedLossesAreLeftAlone) {
  load("module-null-sink", "sink_name=usb format=float32le rate=48000 channels=2");
  const std::uint32_t usb_module = modules_.back();
  ASSERT_TRUE(server().set_default_sink("usb"));
  ASSERT_TRUE(open_speaker(std::nullopt));
  ASSERT_EQ(speaker_name(), "pulseaudio:usb");
  start_handler();
  start_watch();
  settle();
  EXPECT_EQ(count_lines_with(logged(), "; reopening"), 0u);
  const std::uint64_t first_generation = speaker_generation();

  ASSERT_TRUE(server().unload_module(usb_module));
  modules_.pop_back();
  const std::string new_default = "pulseaudio:" + server_default_sink(server());
  ASSERT_NE(new_default, "pulseaudio:usb");
  ASSERT_TRUE(eventually([&] { return speaker_name() == new_default; })) << speaker_name().value_or("none");
  settle();
  std::vector<std::string> reopen_lines;
  for (const auto& line : logged()) {
    if (line.ends_with("; reopening")) reopen_lines.push_back(line);
  }
  ASSERT_EQ(reopen_lines.size(), 1u) << ::testing::PrintToString(reopen_lines);
  EXPECT_TRUE(reopen_lines[0].starts_with("[voice] speaker ")) << reopen_lines[0];
  const std::uint64_t reopened = speaker_generation();
  EXPECT_GT(reopened, first_generation);
  EXPECT_TRUE(eventually([&] { return sinks_of_streams(server()) == std::vector<std::string>{new_default.substr(11)}; }))
      << ::testing::PrintToString(sinks_of_streams(server()));

  // A loss reported by the stream that was replaced changes nothing.
  ASSERT_TRUE(post(StreamLost{kDirectionOutput, first_generation}));
  settle();
  EXPECT_EQ(count_lines_with(logged(), "; reopening"), 1u);
  EXPECT_EQ(speaker_generation(), reopened);

  // The new stream failing 1.5 s after its reopen is left as it is.
  clock_.advance(milliseconds(1500));
  ASSERT_TRUE(post(StreamLost{kDirectionOutput, reopened}));
  ASSERT_TRUE(eventually([&] {
    return count_lines_with(logged(), "[voice] speaker device failed again right after its reopen; leaving it") == 1;
  }));
  settle();
  EXPECT_EQ(count_lines_with(logged(), "; reopening"), 1u);
  EXPECT_EQ(speaker_generation(), reopened);
  ASSERT_TRUE(server().set_default_sink(PulseServer::kSinkName));
}

TEST_F(VoiceDeviceWatch, TheSoundEffectOutputFollowsADefaultChangeOnlyWhenOpenAndNotOnTheFirstBatch) {
  sfx_slot_ = std::make_shared<SfxOutputSlot>();
  ASSERT_TRUE(sfx_output(sfx_slot_, audio_));
  ASSERT_EQ(sinks_of_streams(server()), std::vector<std::string>{PulseServer::kSinkName});
  start_handler();
  // The first batch only learns which output is the default.
  ASSERT_TRUE(server().set_default_sink("vtest_out"));
  settle();
  EXPECT_EQ(count_lines_with(testing::sfx_lines(log_dir_), kSfxMovedLine), 0u);
  {
    auto guard = lock_sfx_output_slot(*sfx_slot_);
    EXPECT_TRUE(guard.contents.has_value());
  }
  // With an output open, a change lets it go once; the next sound plays on the new default.
  ASSERT_TRUE(server().set_default_sink(PulseServer::kSinkName));
  settle();
  settle();
  EXPECT_EQ(count_lines_with(testing::sfx_lines(log_dir_), kSfxMovedLine), 1u);
  {
    auto guard = lock_sfx_output_slot(*sfx_slot_);
    EXPECT_FALSE(guard.contents.has_value());
  }
  EXPECT_TRUE(eventually([&] { return sinks_of_streams(server()).empty(); }));
  play_sound_effect(sfx_slot_, audio_, "ping");
  EXPECT_EQ(sinks_of_streams(server()), std::vector<std::string>{PulseServer::kSinkName});
  // With none open, a change logs nothing.
  clear_sfx_output_slot([&] {
    auto guard = lock_sfx_output_slot(*sfx_slot_);
    return std::exchange(guard.contents, std::nullopt);
  }());
  ASSERT_TRUE(server().set_default_sink("vtest_out"));
  settle();
  EXPECT_EQ(count_lines_with(testing::sfx_lines(log_dir_), kSfxMovedLine), 1u);
  ASSERT_TRUE(server().set_default_sink(PulseServer::kSinkName));
}

TEST_F(VoiceDeviceWatch, AKilledServerEndsTheWatchOnceAndTheHostIsResetBeforeTheBatchResolves) {
  const auto resolved = resolve_device_choices(audio(), true, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(resolved.input);
  record_->mic = DeviceInUse{resolved.input, 41};
  start_handler();
  start_watch();
  settle();
  EXPECT_TRUE(mic_.seen().empty());
  ASSERT_EQ(lock_audio_host_cache(audio()).cached->kind(), pcmlink::AudioHostKind::PulseAudio);

  const int told = events_.devices_changed;
  const int done = batches_done_;
  server().kill9();
  ASSERT_TRUE(eventually([&] { return count_lines_with(logged(), kEndedLine) == 1; }));
  ASSERT_TRUE(eventually([&] { return batches_done_ == done + 1; }));
  EXPECT_EQ(events_.devices_changed, told + 1);
  EXPECT_FALSE(*audio().audio_watch_running);
  // The batch of the ended watch resolved on a fresh host, never on the dead server's: the
  // server is gone, so ALSA's, where the microphone's choice is another device.
  const auto lines = logged();
  EXPECT_EQ(count_lines_with(lines, "[voice] audio server returned no device; reconnecting"), 0u);
  EXPECT_EQ(count_lines_with(lines, "enumeration failed"), 0u);
  EXPECT_EQ(mic_.seen(), std::vector<std::string>{"default"});
  EXPECT_EQ(count_lines_with(lines, "[voice] mic choice now resolves to another device; reopening"), 1u);
  {
    auto cache = lock_audio_host_cache(audio());
    ASSERT_TRUE(cache.cached);
    EXPECT_EQ(cache.cached->kind(), pcmlink::AudioHostKind::ALSA);
  }

  // The server comes back; the next start makes a new watch.
  ASSERT_TRUE(server().restart());
  modules_.clear();
  load("module-null-sink", "sink_name=vtest_out format=float32le rate=48000 channels=2");
  forget_audio_host(audio());
  start_watch();
  EXPECT_EQ(count_lines_with(logged(), kWatchingLine), 2u);
  EXPECT_TRUE(*audio().audio_watch_running);
  // The first watch ended once, however long ago.
  EXPECT_EQ(count_lines_with(logged(), kEndedLine), 1u);
}

// The handshake's limit ends with the subscription: a subscribed watch goes on however long the
// server takes between messages. With a short limit, the watch is still delivering changes well
// past it (each change waited for as it arrives), and nothing has ended it.
TEST_F(VoiceDeviceWatch, ASubscribedWatchOutlivesItsHandshakeLimit) {
  constexpr milliseconds kShortLimit{100};
  auto channel = core::make_unbounded_channel<VoiceDeviceEvent>();
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::thread watch([sender = channel.sender, env = env_.lookup(), running] {
    audio_watch_thread_main(sender, env, running, kShortLimit);
  });
  std::string next = "vtest_out";
  const auto change_arrives = [&] {
    if (!server().set_default_sink(next)) return false;
    next = next == "vtest_out" ? std::string(PulseServer::kSinkName) : "vtest_out";
    // A watch that ended stops the wait at once.
    return eventually([&] { return drain_count(channel.receiver) > 0 || !*running; }) && *running;
  };
  const bool subscribed = eventually([&] { return count_lines_with(logged(), kWatchingLine) == 1; });
  int changes = 0;
  if (subscribed) {
    const auto since = std::chrono::steady_clock::now();
    while ((std::chrono::steady_clock::now() - since < 5 * kShortLimit || changes < 2) && change_arrives()) ++changes;
  }
  const bool still_running = *running;
  // The watch ends quietly once its channel is gone and one more change comes.
  { auto gone = std::move(channel.receiver); }
  (void)server().set_default_sink(next);
  const bool stopped = eventually([&] { return !*running; });
  if (!stopped) server().kill9();  // lets the thread end so the test can report
  watch.join();
  ASSERT_TRUE(subscribed);
  EXPECT_GE(changes, 2) << "the watch stopped delivering after " << changes << " change(s)";
  EXPECT_TRUE(still_running);
  EXPECT_EQ(count_lines_with(logged(), kEndedLine), 0u) << ::testing::PrintToString(logged());
  EXPECT_TRUE(stopped);
  ASSERT_TRUE(server().set_default_sink(PulseServer::kSinkName));
}

// The voice record owns its watch: letting the record go ends a subscribed watch and returns
// only once the thread has ended, with nothing logged as a failure.
TEST_F(VoiceDeviceWatch, TheRecordEndsItsWatchBeforeItGoes) {
  const std::size_t before = count_lines_with(logged(), kWatchingLine);
  ASSERT_EQ(venlox::testing::threads_named(kWatchThreadName), 0);
  auto record = std::make_unique<VoiceAudio>();
  record->environment = env_.lookup();
  auto receiver = record->device_events->open();
  ASSERT_TRUE(receiver);
  start_audio_server_watch(*record);
  ASSERT_TRUE(eventually([&] { return count_lines_with(logged(), kWatchingLine) == before + 1; }));
  EXPECT_EQ(venlox::testing::threads_named(kWatchThreadName), 1);
  record.reset();
  EXPECT_EQ(venlox::testing::threads_named(kWatchThreadName), 0) << "the watch outlived its record";
  EXPECT_EQ(count_lines_with(logged(), kEndedLine), 0u);
}

TEST_F(VoiceDeviceWatch, AWatchWhoseChannelIsGoneStopsQuietly) {
  auto channel = core::make_unbounded_channel<VoiceDeviceEvent>();
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::thread watch([sender = channel.sender, env = env_.lookup(), running] {
    audio_watch_thread_main(sender, env, running);
  });
  ASSERT_TRUE(eventually([&] { return count_lines_with(logged(), kWatchingLine) == 1; }));
  { auto gone = std::move(channel.receiver); }
  ASSERT_TRUE(server().set_default_sink("vtest_out"));
  const bool stopped = eventually([&] { return !*running; });
  if (!stopped) server().kill9();  // lets the thread end so the test can report
  watch.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(count_lines_with(logged(), kEndedLine), 0u);
  ASSERT_TRUE(server().set_default_sink(PulseServer::kSinkName));
}

// No server: the watch ends at once with the lookup's text, or after the handshake limit with
// the timeout's text when the socket accepts and never answers.
class VoiceDeviceWatchEnd : public testing::VoiceTest {};

TEST_F(VoiceDeviceWatchEnd, AWatchThatCannotSubscribeLogsWhyAndPostsWatchEndedOnce) {
  // A socket's path must be short.
  const std::filesystem::path silent_path = "/tmp/venlox-watch-" + std::to_string(::getpid()) + ".socket";
  std::filesystem::remove(silent_path);
  testing::SilentVoiceSocket silent(silent_path);
  ASSERT_TRUE(silent.ok());
  struct Case {
    const char* name;
    std::optional<std::string> server;
    std::string why;
  } const cases[] = {
      {"the socket is gone", std::nullopt, "no server socket"},
      {"the socket never answers", "unix:" + silent_path.string(), "timeout received from server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.server) env_.set("PULSE_SERVER", *c.server);
    auto channel = core::make_unbounded_channel<VoiceDeviceEvent>();
    auto running = std::make_shared<std::atomic<bool>>(true);
    const std::size_t before = count_lines_with(logged(), kEndedLine);
    std::thread watch([&] { audio_watch_thread_main(channel.sender, env_.lookup(), running); });
    if (c.server) { EXPECT_TRUE(silent.client_left()); }
    watch.join();
    EXPECT_FALSE(*running);
    const auto lines = logged();
    EXPECT_EQ(count_lines_with(lines, kEndedLine), before + 1);
    EXPECT_EQ(count_lines_with(lines, kEndedLine + c.why), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(count_lines_with(lines, kWatchingLine), 0u);
    auto event = channel.receiver.try_receive();
    ASSERT_TRUE(event);
    EXPECT_TRUE(std::holds_alternative<WatchEnded>(*event));
    EXPECT_FALSE(channel.receiver.try_receive());
  }
  std::filesystem::remove(silent_path);
}

TEST_F(VoiceDeviceWatchEnd, NoStartWithoutAChannelOrASocket) {
  int starts = 0;
  const WatchThreadStarter counting = [&](VoiceAudio&, std::function<void()>) {
    ++starts;
    return true;
  };
  // No channel yet.
  start_audio_server_watch(audio(), counting);
  // A channel, but no socket.
  auto receiver = audio().device_events->open();
  ASSERT_TRUE(receiver);
  start_audio_server_watch(audio(), counting);
  EXPECT_EQ(starts, 0);
  EXPECT_FALSE(*audio().audio_watch_running);
}

// An account session's call as the handler sees it.
class VoiceDeviceWatchSession : public ::venlox::engine::testing::LoggedStateTest {};

TEST_F(VoiceDeviceWatchSession, TheCopyTakesTheSessionsMicrophoneAndTheRunsSpeakerChoice) {
  auto slot = voice_session_slot(state());
  VoiceSession& session = slot->session;
  auto sink = std::make_shared<const VoiceEventSink>([](VoiceEvent) -> std::expected<void, std::string> { return {}; });
  session.event_sink = sink;
  session.input_device = "pulseaudio:saved";
  session.input_opened_device = "pulseaudio:opened";
  session.input_generation = 12;
  {
    SpeakerSlot& speaker = *voice_playback(state().process())->speaker;
    std::lock_guard guard(speaker.mutex);
    speaker.requested_device = "pulseaudio:speakers";
  }
  auto access = session_call_access(state_);
  struct Case {
    const char* name;
    bool mic_running;
  } const cases[] = {{"no microphone running", false}, {"the microphone running", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session.mic_capture.reset();
    if (c.mic_running) {
      session.mic_capture.emplace("venlox-mic-dsp", std::thread(), std::make_shared<std::atomic<bool>>(false),
                                  std::make_shared<RingParker>(), std::make_shared<MicDspTotals>());
    }
    const auto copy = run(access.read());
    EXPECT_EQ(copy.event_sink, sink);
    ASSERT_EQ(copy.mic.has_value(), c.mic_running);
    if (c.mic_running) {
      EXPECT_EQ(copy.mic->opened_device_name, "pulseaudio:opened");
      EXPECT_EQ(copy.mic->generation, 12u);
    }
    EXPECT_EQ(copy.requested_mic, "pulseaudio:saved");
    EXPECT_FALSE(copy.speaker) << "no output is open";
    EXPECT_EQ(copy.requested_speaker, "pulseaudio:speakers");
  }
  session.mic_capture.reset();
}

TEST_F(VoiceDeviceWatchSession, WithoutACallTheSpeakerStaysClosedAndTheMicrophoneChoiceWaitsForTheNextJoin) {
  auto access = session_call_access(state_);
  auto mic = run(access.switch_mic("default"));
  ASSERT_TRUE(mic) << mic.error().display();
  {
    auto slot = voice_session_slot(*state_);
    auto guard = run(slot->lock.lock());
    EXPECT_EQ(slot->session.input_device, std::optional<std::string>("default"));
    EXPECT_FALSE(slot->session.mic_capture) << "nothing is opened without a call";
  }
  EXPECT_TRUE(run(access.switch_speaker(std::nullopt)));
  {
    SpeakerSlot& speaker = *voice_playback(state().process())->speaker;
    std::lock_guard guard(speaker.mutex);
    EXPECT_FALSE(speaker.output);
  }
  // Once the session is gone the handler reaches nothing.
  state_->db()->connection.reset();
  state_.reset();
  const auto copy = run(access.read());
  EXPECT_FALSE(copy.event_sink);
  EXPECT_FALSE(copy.requested_speaker);
  auto after = run(access.switch_mic("default"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().display(), "not in a voice channel");
}

}  // namespace
}  // namespace venlox::engine::voice
