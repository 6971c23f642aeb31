#pragma once
// The device tests of the voice settings, outside any call: the microphone's live level (with
// optional monitoring on a chosen output), a sweep or a chime on a chosen output, and three
// seconds recorded and played back. One record per account session holds what runs; every
// test start stops whatever ran before, so at most one test runs at a time. The test signal
// path has no processing at all, and the devices play and record at their own rates.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "pcmlink/stream.hpp"
#include "venlox/api/json.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/realtime/room_connection.hpp"
#include "venlox/engine/voice/devices/test_output.hpp"

namespace venlox::engine::voice {

// A record-and-play-back longer than this is refused: the recording buffer is reserved whole.
inline constexpr std::uint32_t kMaxRecordingMs = 60000;

struct VoiceTestEvent {
  enum class Kind : std::uint8_t { Frame, RecordingStarted, RecordingFinished, PlaybackStarted, PlaybackFinished };
  Kind kind = Kind::Frame;
  float peak = 0;  // Frame only
  float rms = 0;   // Frame only
  friend bool operator==(const VoiceTestEvent&, const VoiceTestEvent&) = default;
};
// {"type":"frame","peak":…,"rms":…} or {"type":"recording_started"} and so on.
api::ordered_json voice_test_event_json(const VoiceTestEvent& event);
using VoiceTestEventSink = std::function<void(const VoiceTestEvent&)>;

struct VoiceTestState {
  std::shared_ptr<pcmlink::AudioStream> mic_stream;
  std::optional<realtime::AbortableTask> mic_task;
  std::shared_ptr<std::atomic<bool>> monitor_enabled = std::make_shared<std::atomic<bool>>(false);
  // Installed and cleared together.
  std::shared_ptr<pcmlink::AudioStream> output_stream;
  std::optional<std::string> output_device;
  std::shared_ptr<PlaybackQueue> output_ring;
  std::uint32_t output_channels = 0;
  std::uint32_t output_sample_rate = 0;
  std::optional<realtime::AbortableTask> playback_task;
  std::shared_ptr<const VoiceTestEventSink> event_sink;
};

// The session's record behind its asynchronous lock (taken before the voice session's lock,
// never after it).
struct VoiceTestSlot {
  explicit VoiceTestSlot(boost::asio::any_io_executor executor) : lock(std::move(executor)) {}
  core::AsyncMutex lock;
  VoiceTestState state;
};
std::shared_ptr<VoiceTestSlot> voice_test_slot(core::AppState& state);

// The level report of the mic test and the recording: one Frame per three device buffers.
struct LevelTally {
  std::int16_t max_abs = 0;
  double sum_sq = 0;
  std::uint64_t count = 0;
  std::uint32_t frames = 0;
};
// Counts one buffer in; every third returns the report and starts the tally again.
std::optional<VoiceTestEvent> tally_frame(LevelTally& tally, std::span<const std::int16_t> frame);

// The monitor: each sample as a float on every channel, the queue then cut from the front to
// 200 ms at 48 kHz (channels × 9,600 samples, whatever the output's rate).
void monitor_frame(PlaybackQueue& queue, std::span<const std::int16_t> frame, std::uint32_t channels);

// 1.5 s from 200 Hz to 2,000 Hz with 20 ms fades, at rate `rate`.
std::vector<float> sweep_tone(std::uint32_t rate);
// C5, E5, G5, 200 ms each, each decaying.
std::vector<float> chime_tone(std::uint32_t rate);
// "sweep" or "chime"; anything else "unknown tone kind: <kind>".
std::expected<std::vector<float>, std::string> test_tone(std::string_view kind, std::uint32_t rate);

// Called with the lock held: aborts both tasks, closes both streams (on the blocking pool) and
// turns the monitor off. The event sink stays.
void stop_voice_test(VoiceTestState& test, boost::asio::thread_pool& pool);

struct TestOutputUse {
  std::shared_ptr<PlaybackQueue> queue;
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
};
// The open test output when it was opened for this very id, else a newly opened one that
// replaces it.
boost::asio::awaitable<std::expected<TestOutputUse, std::string>> ensure_test_output(std::shared_ptr<core::AppState> state,
                                                                                    std::string device_id);

boost::asio::awaitable<void> send_voice_test_event(std::shared_ptr<core::AppState> state, VoiceTestEvent event);
boost::asio::awaitable<void> subscribe_voice_test_events(std::shared_ptr<core::AppState> state,
                                                         std::shared_ptr<const VoiceTestEventSink> sink);

// The commands' work; an error is the text the interface shows.
boost::asio::awaitable<core::CoreResult<void>> start_mic_test(std::shared_ptr<core::AppState> state,
                                                              std::string input_device, std::string output_device,
                                                              bool monitor);
boost::asio::awaitable<void> stop_mic_test(std::shared_ptr<core::AppState> state);
boost::asio::awaitable<core::CoreResult<void>> set_mic_test_monitor(std::shared_ptr<core::AppState> state, bool enabled,
                                                                    std::string output_device);
boost::asio::awaitable<core::CoreResult<void>> play_test_tone(std::shared_ptr<core::AppState> state,
                                                              std::string output_device, std::string kind);
boost::asio::awaitable<void> stop_test_playback(std::shared_ptr<core::AppState> state);
boost::asio::awaitable<core::CoreResult<void>> record_and_play_back(std::shared_ptr<core::AppState> state,
                                                                    std::string input_device, std::string output_device,
                                                                    std::uint32_t duration_ms);

}  // namespace venlox::engine::voice
