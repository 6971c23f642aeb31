/*
 * Runs the audio tests: live microphone levels with optional monitoring, a test tone, and a
 * recording that is played back. They share one slot, whose lock guards the streams, the playback
 * queue, the task handles and the event sink. Starting a test stops the previous one, opens
 * devices on the blocking pool with the lock free, then spawns an abortable task and stores its
 * handle. Microphone chunks reach that task through an unbounded channel. Events go out through
 * send_voice_test_event, which takes the slot's lock itself, so callers release it first.
 */
#include "venlox/engine/voice/devices/voice_test.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "venlox/core/diag.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/core/unbounded_channel.hpp"
#include "venlox/engine/voice/call/voice_events.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"
#include "venlox/engine/voice/devices/mic_test.hpp"
#include "venlox/engine/voice/devices/voice_audio.hpp"

namespace venlox::engine::voice {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Kind = VoiceTestEvent::Kind;

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kToneLevel = 0.15f;
// Maps -32768 to exactly -1.0 and 32767 to just under 1.0.
constexpr float kSampleScale = 1.0f / 32768.0f;
// Recording room beyond the requested length: the last buffer is kept whole.
constexpr std::size_t kRecordingSlack = 4800;
// Added to the tone's length, so the output is not closed while its last samples may still be on
// their way out.
constexpr auto kAfterPlayback = std::chrono::milliseconds(250);
constexpr auto kQueueDrainPoll = std::chrono::milliseconds(50);
constexpr auto kFeedPoll = std::chrono::milliseconds(5);

core::CoreResult<void> test_refused(std::string text) { return std::unexpected(core::CoreError::message(std::move(text))); }

// Dropping a stream waits for its thread and the sound server.
void close_test_stream(asio::thread_pool& pool, std::shared_ptr<pcmlink::AudioStream> stream) {
  if (!stream) return;
  // The reference moves into the job, so if it is the last one, the stream is destroyed on a pool
  // thread and not on the caller's.
  asio::post(pool, [stream = std::move(stream)]() mutable { stream.reset(); });
}

// Expects the slot's lock to be held. Clearing the queue is what makes ensure_test_output open a
// new output next time.
void close_test_output(VoiceTestState& test, asio::thread_pool& pool) {
  close_test_stream(pool, std::move(test.output_stream));
  test.output_stream.reset();
  test.output_ring.reset();
  test.output_device.reset();
}

asio::awaitable<void> pause_for(Clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(period);
  co_await timer.async_wait(asio::use_awaitable);
}

// Every sample on every channel, scaled from 16 bits to -1..1.
std::vector<float> spread_samples(std::span<const std::int16_t> samples, std::uint32_t channels) {
  std::vector<float> out;
  out.reserve(samples.size() * channels);
  // Gives interleaved frames: samples a, b on two channels become a, a, b, b.
  for (const std::int16_t s : samples) out.insert(out.end(), channels, static_cast<float>(s) * kSampleScale);
  return out;
}

std::vector<float> spread_floats(std::span<const float> samples, std::uint32_t channels) {
  std::vector<float> out;
  out.reserve(samples.size() * channels);
  for (const float s : samples) out.insert(out.end(), channels, s);
  return out;
}

// Keeps the phase within one turn, where a float is still precise. A single subtraction is enough
// while the step is below a full turn, that is while the frequency is below the sample rate.
float advance_phase(float phase, float step) {
  phase += step;
  if (phase > kTwoPi) phase -= kTwoPi;
  return phase;
}

// The voice session's self-mute flag, read under both locks in their order.
asio::awaitable<SelfMutedFlag> self_muted_flag(std::shared_ptr<core::AppState> state) {
  auto test = voice_test_slot(*state);
  auto voice = voice_session_slot(*state);
  // Takes the test lock before the voice lock. Code that holds the voice lock and then waits for
  // the test lock could deadlock with this.
  auto test_guard = co_await test->lock.lock();
  auto voice_guard = co_await voice->lock.lock();
  co_return voice->session.self_muted_flag;
}

struct OpenedTestMic {
  std::shared_ptr<pcmlink::AudioStream> stream;
  std::uint32_t sample_rate = 0;
};

// Opens the microphone on the blocking pool, since the device may take its time. A thrown
// exception and a returned error both reach the caller as plain text.
asio::awaitable<std::expected<OpenedTestMic, std::string>> open_test_mic_on_pool(std::shared_ptr<core::AppState> state,
                                                                               std::string device, MicTestSender sender,
                                                                               SelfMutedFlag muted) {
  auto audio = voice_audio(state->process());
  using Opened = std::expected<MicTestStream, core::CoreError>;
  // The optional lets the result be declared ahead of the try block and filled inside it.
  std::optional<Opened> opened;
  try {
    // The job holds copies of what it needs, so it does not depend on this coroutine's frame.
    auto open_call = core::on_blocking_pool(state->runtime().blocking_pool(), [audio, device, sender, muted] {
      return std::optional<Opened>(open_mic_test_stream(*audio, device, sender, muted));
    });
    opened = co_await std::move(open_call);
  } catch (const std::exception& failure) {
    co_return std::unexpected(std::string(failure.what()));
  }
  if (!*opened) co_return std::unexpected((*opened).error().display());
  // Shared ownership lets close_test_stream hand the stream to a pool job later.
  co_return OpenedTestMic{std::make_shared<pcmlink::AudioStream>(std::move((*opened)->stream)), (*opened)->sample_rate};
}

asio::awaitable<void> mic_test_task(std::shared_ptr<core::AppState> state,
                                    std::shared_ptr<core::UnboundedReceiver<MicTestChunk>> feed,
                                    std::shared_ptr<std::atomic<bool>> monitor_enabled) {
  auto slot = voice_test_slot(*state);
  LevelTally tally;
  for (;;) {
    auto next = co_await feed->receive();
    // An empty result means the channel has closed, which is the normal end of the task.
    if (!next) co_return;
    const std::span<const std::int16_t> frame(next->samples);
    auto report = tally_frame(tally, frame);
    // Read anew for each chunk, so set_mic_test_monitor takes effect in the middle of a test.
    if (monitor_enabled->load()) {
      std::shared_ptr<PlaybackQueue> queue;
      std::uint32_t channels = 0;
      {
        auto guard = co_await slot->lock.lock();
        // The pointer is copied under the lock and used after it. The copy keeps the queue alive
        // even if the output is closed in between.
        queue = slot->state.output_ring;
        channels = slot->state.output_channels;
      }
      // With no output open there is no queue, and the chunk is just measured.
      if (queue) monitor_frame(*queue, frame, channels);
    }
    if (report) {
      auto send_call = send_voice_test_event(state, *report);
      co_await std::move(send_call);
    }
  }
}

// Plays for a fixed time instead of watching the queue: a 1500 ms tone is given 1750 ms before the
// output is closed.
asio::awaitable<void> tone_task(std::shared_ptr<core::AppState> state, std::vector<float> tone,
                                std::shared_ptr<PlaybackQueue> queue, std::uint32_t channels,
                                std::chrono::milliseconds length) {
  auto started_call = send_voice_test_event(state, {Kind::PlaybackStarted});
  co_await std::move(started_call);
  queue->push(spread_floats(tone, channels));
  auto wait_call = pause_for(length + kAfterPlayback);
  co_await std::move(wait_call);
  auto slot = voice_test_slot(*state);
  {
    auto guard = co_await slot->lock.lock();
    close_test_output(slot->state, state->runtime().blocking_pool());
  }
  auto finished_call = send_voice_test_event(state, {Kind::PlaybackFinished});
  co_await std::move(finished_call);
}

// The feed's receive cannot be given up half way, so a recording that must keep its deadline
// reads what this pump collects. It ends when the microphone stream closes.
struct CollectedFeed {
  // Guards the chunks and the closed flag between the pump and the recording loop. Being a plain
  // mutex, it must not be held across a co_await.
  std::mutex mutex;
  std::deque<MicTestChunk> chunks;
  bool closed = false;
};

asio::awaitable<void> pump_feed(std::shared_ptr<core::UnboundedReceiver<MicTestChunk>> feed,
                                std::shared_ptr<CollectedFeed> collected) {
  for (;;) {
    auto next = co_await feed->receive();
    // Locked after the await has finished, so the coroutine never suspends while holding it.
    std::lock_guard guard(collected->mutex);
    if (!next) {
      collected->closed = true;
      co_return;
    }
    collected->chunks.push_back(std::move(*next));
  }
}

// Records, closes the microphone, then opens the output and plays the result. It runs after
// record_and_play_back has returned, so later failures cannot reach that caller.
asio::awaitable<void> record_task(std::shared_ptr<core::AppState> state, std::string output_device,
                                  std::shared_ptr<core::UnboundedReceiver<MicTestChunk>> feed, std::uint32_t mic_rate,
                                  std::uint32_t duration_ms) {
  auto slot = voice_test_slot(*state);
  auto& pool = state->runtime().blocking_pool();
  auto started_call = send_voice_test_event(state, {Kind::RecordingStarted});
  co_await std::move(started_call);
  // Widened first, because 48000 Hz times 90000 ms no longer fits 32 bits. For 5000 ms at 48000 Hz
  // this gives 240000 samples.
  const std::uint64_t wanted = static_cast<std::uint64_t>(mic_rate) * duration_ms / 1000;
  std::vector<std::int16_t> recording;
  recording.reserve(wanted + kRecordingSlack);
  const auto deadline = Clock::now() + std::chrono::milliseconds(duration_ms);
  LevelTally tally;
  auto collected = std::make_shared<CollectedFeed>();
  auto executor = co_await asio::this_coro::executor;
  // The pump is detached and keeps the shared buffer alive itself. Chunks arriving after the
  // recording has ended go unread.
  asio::co_spawn(executor, pump_feed(std::move(feed), collected), asio::detached);
  // The deadline ends the recording even if the microphone delivers nothing; the sample count
  // below ends it when chunks arrive fast enough.
  while (Clock::now() < deadline) {
    std::optional<MicTestChunk> next;
    bool closed = false;
    {
      std::lock_guard guard(collected->mutex);
      closed = collected->closed;
      if (!collected->chunks.empty()) {
        next = std::move(collected->chunks.front());
        collected->chunks.pop_front();
      }
    }
    if (!next) {
      // Tested once no chunk is left, so whatever was collected before the feed closed is still
      // recorded.
      if (closed) break;
      // Sleeps no longer than the time left. If the deadline has just passed, the period is
      // negative and the timer completes at once.
      auto wait_call = pause_for(std::min<Clock::duration>(kFeedPoll, deadline - Clock::now()));
      co_await std::move(wait_call);
      continue;
    }
    recording.insert(recording.end(), next->samples.begin(), next->samples.end());
    if (auto report = tally_frame(tally, next->samples)) {
      auto send_call = send_voice_test_event(state, *report);
      co_await std::move(send_call);
    }
    if (recording.size() >= wanted) break;
  }
  {
    // The microphone is released before any playback, so the recording cannot pick up its own
    // sound.
    auto guard = co_await slot->lock.lock();
    close_test_stream(pool, std::move(slot->state.mic_stream));
    slot->state.mic_stream.reset();
  }
  auto finished_call = send_voice_test_event(state, {Kind::RecordingFinished});
  co_await std::move(finished_call);

  auto output_call = ensure_test_output(state, output_device);
  auto output = co_await std::move(output_call);
  if (!output) {
    core::diag_logf("[voice-test] record-playback output init failed: {}", output.error());
    // Listeners have had the recording's end by now, and no playback event follows. The log is the
    // one place that tells why.
    co_return;
  }
  auto playback_call = send_voice_test_event(state, {Kind::PlaybackStarted});
  co_await std::move(playback_call);
  output->queue->push(spread_samples(recording, output->channels));
  // Upper limit for the wait below, so a device that stops reading cannot hold the task forever.
  // With 240000 samples, 2 channels and 48000 Hz it is 10250 ms. A rate of zero gives 0, which
  // ends the wait after the first poll.
  const std::uint64_t cap_ms =
      output->sample_rate == 0
          ? 0
          : static_cast<std::uint64_t>(output->channels) * recording.size() * 1000 / output->sample_rate + 250;
  const auto playing_since = Clock::now();
  for (;;) {
    auto wait_call = pause_for(kQueueDrainPoll);
    co_await std::move(wait_call);
    // An empty queue means the stream has taken all samples. An empty recording therefore ends at
    // the first poll.
    if (output->queue->size() == 0 || Clock::now() - playing_since > std::chrono::milliseconds(cap_ms)) break;
  }
  {
    auto guard = co_await slot->lock.lock();
    close_test_output(slot->state, pool);
  }
  auto done_call = send_voice_test_event(state, {Kind::PlaybackFinished});
  co_await std::move(done_call);
}

asio::awaitable<void> stop_all(std::shared_ptr<core::AppState> state) {
  auto slot = voice_test_slot(*state);
  auto guard = co_await slot->lock.lock();
  stop_voice_test(slot->state, state->runtime().blocking_pool());
}

// A task handle found in the slot is let go without an abort: its test was stopped already.
asio::awaitable<void> store_playback_task(std::shared_ptr<core::AppState> state, realtime::AbortableTask task) {
  auto slot = voice_test_slot(*state);
  auto guard = co_await slot->lock.lock();
  slot->state.playback_task = std::move(task);
}

}  // namespace

// Levels are written for frame events alone; the other kinds carry just their type.
api::ordered_json voice_test_event_json(const VoiceTestEvent& event) {
  api::ordered_json out = api::ordered_json::object();
  switch (event.kind) {
    case Kind::Frame:
      out["type"] = "frame";
      out["peak"] = level_json(event.peak);
      out["rms"] = level_json(event.rms);
      break;
    case Kind::RecordingStarted: out["type"] = "recording_started"; break;
    case Kind::RecordingFinished: out["type"] = "recording_finished"; break;
    case Kind::PlaybackStarted: out["type"] = "playback_started"; break;
    case Kind::PlaybackFinished: out["type"] = "playback_finished"; break;
  }
  return out;
}

std::shared_ptr<VoiceTestSlot> voice_test_slot(core::AppState& state) {
  return core::session_slots_of<VoiceTestSlot>(state);
}

// Merges three frames into one report: the first two calls return nothing, the third returns the
// levels and clears the tally for the next three.
std::optional<VoiceTestEvent> tally_frame(LevelTally& tally, std::span<const std::int16_t> frame) {
  std::int16_t frame_max = 0;
  for (const std::int16_t s : frame) {
    // The magnitude of -32768 does not fit 16 bits, so it is taken as 32767.
    const std::int16_t a = s == INT16_MIN ? INT16_MAX : static_cast<std::int16_t>(s < 0 ? -s : s);
    frame_max = std::max(frame_max, a);
    // Squares are summed as doubles, since one alone can reach 1073741824.
    tally.sum_sq += static_cast<double>(s) * static_cast<double>(s);
  }
  tally.max_abs = std::max(tally.max_abs, frame_max);
  tally.count += frame.size();
  if (++tally.frames <= 2) return std::nullopt;
  VoiceTestEvent report{.kind = Kind::Frame};
  report.peak = std::clamp(static_cast<float>(tally.max_abs) * kSampleScale, 0.0f, 1.0f);
  // Three empty frames leave the count at zero, and the test avoids dividing by it. A steady value
  // of 16384 gives 0.5.
  report.rms = tally.count == 0
                   ? 0.0f
                   : std::clamp(static_cast<float>(std::sqrt(tally.sum_sq / static_cast<double>(tally.count))) * kSampleScale,
                                0.0f, 1.0f);
  tally = LevelTally{};
  return report;
}

void monitor_frame(PlaybackQueue& queue, std::span<const std::int16_t> frame, std::uint32_t channels) {
  // Limits the backlog so the monitored voice does not drift ever further behind. Two channels
  // give 19200 samples, which is 200 ms at 48000 Hz.
  const std::size_t most = static_cast<std::size_t>(channels) * 48000 / 5;
  queue.push_keeping_last(spread_samples(frame, channels), most);
}

// Makes 1.5 seconds of rising tone. At 48000 Hz that is 72000 samples with fades of 960 samples,
// or 20 ms, at both ends to avoid clicks.
std::vector<float> sweep_tone(std::uint32_t rate) {
  const std::uint32_t n = static_cast<std::uint32_t>(static_cast<std::uint64_t>(rate) * 1500 / 1000);
  const std::uint32_t fade = rate / 50;
  std::vector<float> out(n);
  float phase = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    // Rises in a straight line from 200 Hz to just under 2000 Hz.
    const float frequency = 200.0f + 1800.0f * static_cast<float>(i) / static_cast<float>(n);
    // The phase is accumulated step by step, so the wave stays continuous while its frequency
    // changes.
    phase = advance_phase(phase, kTwoPi * frequency / static_cast<float>(rate));
    float envelope = 1.0f;
    // Starts at 0 and reaches full level at sample 960 for 48000 Hz. Below 50 Hz the fade length
    // is zero, and the test avoids dividing by it.
    if (fade > 0 && i < fade) envelope = static_cast<float>(i) / static_cast<float>(fade);
    else if (fade > 0 && i > n - fade) envelope = static_cast<float>(n - i) / static_cast<float>(fade);
    out[i] = std::sin(phase) * kToneLevel * envelope;
  }
  return out;
}

// Plays three notes of 200 ms in a row: at 48000 Hz, 9600 samples each and 28800 in total.
std::vector<float> chime_tone(std::uint32_t rate) {
  const std::uint32_t k = rate / 5;
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(k) * 3);
  for (const float frequency : {523.25f, 659.25f, 783.99f}) {
    // Starting from zero lets each note begin near silence instead of with a jump.
    float phase = 0;
    for (std::uint32_t j = 0; j < k; ++j) {
      phase = advance_phase(phase, frequency * kTwoPi / static_cast<float>(rate));
      // The level falls to about 2 percent of its start by the end of a note, since exp(-4) is
      // roughly 0.018.
      out.push_back(std::sin(phase) * kToneLevel * std::exp(-4.0f * static_cast<float>(j) / static_cast<float>(k)));
    }
  }
  return out;
}

std::expected<std::vector<float>, std::string> test_tone(std::string_view kind, std::uint32_t rate) {
  if (kind == "sweep") return sweep_tone(rate);
  if (kind == "chime") return chime_tone(rate);
  return std::unexpected(fmt::format("unknown tone kind: {}", kind));
}

// Expects the slot's lock to be held. Handles are exchanged for empty ones, so a second call finds
// nothing to abort. The event sink is left in place, and a subscription outlasts the test.
void stop_voice_test(VoiceTestState& test, asio::thread_pool& pool) {
  // Tasks are aborted before the streams and the queue they work with are taken away.
  if (auto task = std::exchange(test.playback_task, std::nullopt)) task->abort();
  if (auto task = std::exchange(test.mic_task, std::nullopt)) task->abort();
  close_test_stream(pool, std::move(test.mic_stream));
  test.mic_stream.reset();
  close_test_output(test, pool);
  // The flag object itself stays; its value changes, because a running task holds a pointer to it.
  test.monitor_enabled->store(false);
}

// Reuses the open output if it was opened for the same id, and otherwise opens one and replaces
// what is there. The caller must not hold the slot's lock.
asio::awaitable<std::expected<TestOutputUse, std::string>> ensure_test_output(std::shared_ptr<core::AppState> state,
                                                                             std::string device_id) {
  auto slot = voice_test_slot(*state);
  {
    auto guard = co_await slot->lock.lock();
    const VoiceTestState& test = slot->state;
    // Compares the id as it was asked for, not the device it led to.
    if (test.output_device == device_id && test.output_ring)
      co_return TestOutputUse{test.output_ring, test.output_channels, test.output_sample_rate};
  }
  auto audio = voice_audio(state->process());
  using Opened = std::expected<TestOutput, core::CoreError>;
  std::optional<Opened> opened;
  try {
    auto open_call = core::on_blocking_pool(state->runtime().blocking_pool(), [audio, device_id] {
      return std::optional<Opened>(open_test_output(*audio, device_id));
    });
    opened = co_await std::move(open_call);
  } catch (const std::exception& failure) {
    co_return std::unexpected(std::string(failure.what()));
  }
  if (!*opened) co_return std::unexpected((*opened).error().display());
  TestOutput& output = **opened;
  // The lock was free while the device opened, so the slot is taken again and its contents may
  // have changed.
  auto guard = co_await slot->lock.lock();
  VoiceTestState& test = slot->state;
  // Closes the output of another device, or one that a parallel call stored meanwhile.
  close_test_stream(state->runtime().blocking_pool(), std::move(test.output_stream));
  test.output_stream = std::make_shared<pcmlink::AudioStream>(std::move(output.stream));
  test.output_ring = output.queue;
  test.output_sample_rate = output.sample_rate;
  test.output_channels = output.channels;
  test.output_device = device_id;
  // The returned queue pointer lets the caller push samples without the lock.
  co_return TestOutputUse{output.queue, output.channels, output.sample_rate};
}

asio::awaitable<void> send_voice_test_event(std::shared_ptr<core::AppState> state, VoiceTestEvent event) {
  auto slot = voice_test_slot(*state);
  auto guard = co_await slot->lock.lock();
  // The sink runs with the slot's lock held, so it must return quickly and must not wait for that
  // lock. Without a sink the event is dropped, not kept for later.
  if (slot->state.event_sink) (*slot->state.event_sink)(event);
}

asio::awaitable<void> subscribe_voice_test_events(std::shared_ptr<core::AppState> state,
                                                  std::shared_ptr<const VoiceTestEventSink> sink) {
  auto slot = voice_test_slot(*state);
  auto guard = co_await slot->lock.lock();
  // There is room for one sink: a new one replaces the old, and a null one ends delivery.
  slot->state.event_sink = std::move(sink);
}

// Opens the output before the microphone, so a refused output leaves no microphone running.
asio::awaitable<core::CoreResult<void>> start_mic_test(std::shared_ptr<core::AppState> state, std::string input_device,
                                                       std::string output_device, bool monitor) {
  auto stop_call = stop_all(state);
  co_await std::move(stop_call);
  if (monitor) {
    auto output_call = ensure_test_output(state, output_device);
    auto output = co_await std::move(output_call);
    if (!output) co_return test_refused(std::move(output.error()));
  }
  auto slot = voice_test_slot(*state);
  auto muted_call = self_muted_flag(state);
  const SelfMutedFlag muted = co_await std::move(muted_call);
  std::shared_ptr<std::atomic<bool>> monitor_enabled;
  {
    auto guard = co_await slot->lock.lock();
    monitor_enabled = slot->state.monitor_enabled;
  }
  // Must come after stop_all, which sets the flag to false.
  monitor_enabled->store(monitor);
  // Created before the microphone is opened, because the stream needs the sending end from the
  // start.
  auto feed = core::make_unbounded_channel<MicTestChunk>();
  auto open_call = open_test_mic_on_pool(state, input_device, std::move(feed.sender), muted);
  auto opened = co_await std::move(open_call);
  if (!opened) co_return test_refused(std::move(opened.error()));
  auto receiver = std::make_shared<core::UnboundedReceiver<MicTestChunk>>(std::move(feed.receiver));
  auto task = realtime::spawn_abortable(state->executor(), [state, receiver, monitor_enabled] {
    return mic_test_task(state, receiver, monitor_enabled);
  });
  auto guard = co_await slot->lock.lock();
  // Stream and task are stored under one lock, so a stop sees both or neither. The exchange also
  // closes a stream that a parallel start may have left.
  close_test_stream(state->runtime().blocking_pool(), std::exchange(slot->state.mic_stream, opened->stream));
  slot->state.mic_task = std::move(task);
  co_return core::CoreResult<void>{};
}

asio::awaitable<void> stop_mic_test(std::shared_ptr<core::AppState> state) {
  auto stop_call = stop_all(state);
  co_await std::move(stop_call);
}

asio::awaitable<core::CoreResult<void>> set_mic_test_monitor(std::shared_ptr<core::AppState> state, bool enabled,
                                                             std::string output_device) {
  if (enabled) {
    // The output is opened before the flag goes up, so the first monitored chunk finds a queue.
    // Turning monitoring off leaves the output open.
    auto output_call = ensure_test_output(state, output_device);
    auto output = co_await std::move(output_call);
    if (!output) co_return test_refused(std::move(output.error()));
  }
  auto slot = voice_test_slot(*state);
  auto guard = co_await slot->lock.lock();
  slot->state.monitor_enabled->store(enabled);
  co_return core::CoreResult<void>{};
}

asio::awaitable<core::CoreResult<void>> play_test_tone(std::shared_ptr<core::AppState> state, std::string output_device,
                                                       std::string kind) {
  auto stop_call = stop_all(state);
  co_await std::move(stop_call);
  auto output_call = ensure_test_output(state, output_device);
  auto output = co_await std::move(output_call);
  if (!output) co_return test_refused(std::move(output.error()));
  // The tone is computed at the output's own rate, so the output has to be open first.
  auto tone = test_tone(kind, output->sample_rate);
  if (!tone) co_return test_refused(std::move(tone.error()));
  // For the sweep at 48000 Hz, 72000 samples give 1500 ms.
  const auto length = std::chrono::milliseconds(
      output->sample_rate == 0 ? 0 : static_cast<std::uint64_t>(tone->size()) * 1000 / output->sample_rate);
  auto task = realtime::spawn_abortable(
      state->executor(), [state, tone = std::move(*tone), queue = output->queue, channels = output->channels, length] {
        return tone_task(state, tone, queue, channels, length);
      });
  auto store_call = store_playback_task(state, std::move(task));
  co_await std::move(store_call);
  co_return core::CoreResult<void>{};
}

// Leaves a microphone test running: with the queue gone, its task goes on measuring without sound,
// even if the monitor flag is still set.
asio::awaitable<void> stop_test_playback(std::shared_ptr<core::AppState> state) {
  auto slot = voice_test_slot(*state);
  auto guard = co_await slot->lock.lock();
  if (auto task = std::exchange(slot->state.playback_task, std::nullopt)) task->abort();
  close_test_output(slot->state, state->runtime().blocking_pool());
}

// Returns once the task is started, not when it is done; progress is reported through events.
asio::awaitable<core::CoreResult<void>> record_and_play_back(std::shared_ptr<core::AppState> state,
                                                             std::string input_device, std::string output_device,
                                                             std::uint32_t duration_ms) {
  // The recording is reserved whole up front: an unbounded length would exhaust memory.
  if (duration_ms > kMaxRecordingMs) co_return test_refused(fmt::format("durationMs must be at most {}", kMaxRecordingMs));
  auto stop_call = stop_all(state);
  co_await std::move(stop_call);
  auto muted_call = self_muted_flag(state);
  const SelfMutedFlag muted = co_await std::move(muted_call);
  auto feed = core::make_unbounded_channel<MicTestChunk>();
  auto open_call = open_test_mic_on_pool(state, input_device, std::move(feed.sender), muted);
  auto opened = co_await std::move(open_call);
  if (!opened) co_return test_refused(std::move(opened.error()));
  auto slot = voice_test_slot(*state);
  {
    auto guard = co_await slot->lock.lock();
    // Stored before the task is spawned, because record_task closes the microphone it finds in the
    // slot.
    close_test_stream(state->runtime().blocking_pool(), std::exchange(slot->state.mic_stream, opened->stream));
  }
  auto receiver = std::make_shared<core::UnboundedReceiver<MicTestChunk>>(std::move(feed.receiver));
  auto task = realtime::spawn_abortable(
      state->executor(), [state, output_device, receiver, rate = opened->sample_rate, duration_ms] {
        return record_task(state, output_device, receiver, rate, duration_ms);
      });
  // Recording and playback are one task and share the playback handle, so stop_voice_test aborts
  // it in either phase.
  auto store_call = store_playback_task(state, std::move(task));
  co_await std::move(store_call);
  co_return core::CoreResult<void>{};
}

}  // namespace venlox::engine::voice
