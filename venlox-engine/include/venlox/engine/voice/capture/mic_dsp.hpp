#pragma once
// The microphone processing thread of a call, "venlox-mic-dsp": it takes the microphone's
// samples out of the ring in 10 ms chunks at the device rate, converts each to a 48 kHz frame
// of 480 samples, runs the optional noise suppressor and the call's audio processor, measures
// the local band levels, decides whether the user is speaking, sends silence while muted, and
// hands every frame to the call's audio source. It falls back at most 100 ms before it throws
// the backlog away, and loses frames rather than waiting for anyone.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "venlox/core/error.hpp"
#include "venlox/engine/voice/call/band_levels.hpp"
#include "venlox/engine/voice/call/voice_events.hpp"
#include "venlox/engine/voice/capture/audio_processor.hpp"
#include "venlox/engine/voice/capture/frame_resampler.hpp"
#include "venlox/engine/voice/capture/rnnoise_denoiser.hpp"
#include "venlox/engine/voice/capture/sample_ring.hpp"

namespace venlox::engine::voice {

inline constexpr std::uint32_t kCallRate = 48000;
inline constexpr std::size_t kCallFrame = 480;

// What one push of a frame into the call's audio source came to.
struct FrameSent {};
struct FrameFailed {
  std::string error;
};
// The source did not take the frame at once: it is lost.
struct FramePending {};
using FramePush = std::variant<FrameSent, FrameFailed, FramePending>;

// The local audio track's source: takes one frame of exactly 480 samples at 48 kHz, one
// channel, at once (a source without a buffer of its own). The voice join implements it over
// the room client's capture source.
class VoiceFrameSink {
 public:
  virtual ~VoiceFrameSink() = default;
  virtual FramePush push_frame(std::span<const std::int16_t, kCallFrame> frame) = 0;
};

// Everything the thread needs, moved into it. The ring's wake slot is the capture link: the
// thread registers its parker there and reads its count of samples dropped at the device.
struct MicDspConfig {
  // The local participant's identity in the room: keys the local band levels and rides on the
  // speaking events.
  std::string identity;
  SampleRingConsumer ring;
  std::uint32_t device_rate = kCallRate;
  std::shared_ptr<DenoiserSlot> denoiser = std::make_shared<DenoiserSlot>();
  // Set by the voice session while the microphone must not be heard.
  std::shared_ptr<std::atomic<bool>> muted = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<BandLevelTable> band_levels = std::make_shared<BandLevelTable>();
  std::shared_ptr<VoiceFrameSink> audio_source;
  // The call's processor, none when the call has none.
  std::shared_ptr<AudioProcessor> processor;
  // None: events are dropped.
  std::shared_ptr<const VoiceEventSink> event_sink;
  // How often the totals are reported when any is not zero.
  std::chrono::seconds stats_period{30};
};

// The thread's totals since it started, readable while it runs.
struct MicDspTotals {
  std::atomic<std::uint64_t> trimmed{0};
  std::atomic<std::uint64_t> capture_errors{0};
  std::atomic<std::uint64_t> frames_sent{0};
};

// The thread's own state between frames, allocated once at its start.
struct MicDspPipeline {
  explicit MicDspPipeline(std::uint32_t device_rate);
  FrameResampler resampler;
  std::vector<std::int16_t> chunk;
  std::array<std::int16_t, kCallFrame> frame{};
  std::vector<float> scratch;
  BandMeter meter;
  std::uint32_t loud_run = 0;
  std::uint32_t hangover = 0;
  bool speaking = false;
};

// One chunk of `device_rate` / 100 samples through the whole frame path, up to the send.
void process_mic_chunk(MicDspPipeline& pipeline, const MicDspConfig& config, MicDspTotals& totals,
                       std::span<const std::int16_t> chunk);

// The thread's body; returns once it sees the stop flag set (also right at its start).
void mic_dsp_loop(MicDspConfig config, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<RingParker> parker,
                  std::shared_ptr<MicDspTotals> totals);

// What the starter keeps: the thread itself. Dropping it stops the thread: it sets the flag,
// wakes the thread and joins it, which takes at most one pass of its loop (the thread never
// waits for anyone), so nothing of the call it feeds is touched once the handle is gone.
class AudioWorkerHandle {
 public:
  AudioWorkerHandle(std::string name, std::thread thread, std::shared_ptr<std::atomic<bool>> stop,
                    std::shared_ptr<RingParker> parker, std::shared_ptr<const MicDspTotals> totals);
  AudioWorkerHandle(AudioWorkerHandle&&) noexcept = default;
  AudioWorkerHandle& operator=(AudioWorkerHandle&& other) noexcept;
  ~AudioWorkerHandle();

  const std::string& name() const { return name_; }
  const MicDspTotals& totals() const { return *totals_; }

 private:
  void stop();
  std::string name_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<RingParker> parker_;
  std::shared_ptr<const MicDspTotals> totals_;
};

// Starts "venlox-mic-dsp" on the config and registers it with the ring's wake slot;
// "spawn mic DSP thread: <system error>" when the system refuses the thread.
std::expected<AudioWorkerHandle, core::CoreError> spawn_mic_dsp_thread(MicDspConfig config);

}  // namespace venlox::engine::voice
