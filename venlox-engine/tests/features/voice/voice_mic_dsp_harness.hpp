#pragma once
// What the tests of the microphone processing thread share: a recording audio source (every
// frame it was handed, and the answer it gives), an event sink that notes each event with the
// number of frames the source had seen by then, and a rig that feeds a real sample ring.
#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "venlox/engine/voice/capture/mic_dsp.hpp"
#include "../../support/voice_harness.hpp"

namespace venlox::engine::voice::testing {

using Frame = std::array<std::int16_t, kCallFrame>;

class RecordingFrameSink final : public VoiceFrameSink {
 public:
  explicit RecordingFrameSink(FramePush answer = FrameSent{}) : answer_(std::move(answer)) {}
  FramePush push_frame(std::span<const std::int16_t, kCallFrame> frame) override {
    std::lock_guard guard(mutex_);
    Frame copy;
    std::copy(frame.begin(), frame.end(), copy.begin());
    frames_.push_back(copy);
    return answer_;
  }
  std::vector<Frame> frames() const {
    std::lock_guard guard(mutex_);
    return frames_;
  }
  std::size_t count() const {
    std::lock_guard guard(mutex_);
    return frames_.size();
  }

 private:
  mutable std::mutex mutex_;
  FramePush answer_;
  std::vector<Frame> frames_;
};

struct NotedEvent {
  std::size_t frames_before;
  VoiceEvent event;
};

class EventRecorder {
 public:
  std::shared_ptr<const VoiceEventSink> sink(std::shared_ptr<RecordingFrameSink> frames) {
    return std::make_shared<const VoiceEventSink>(
        [state = state_, frames](VoiceEvent event) -> std::expected<void, std::string> {
          std::lock_guard guard(state->mutex);
          state->events.push_back(NotedEvent{frames->count(), std::move(event)});
          // A failing sink must not matter to the thread.
          return std::unexpected(std::string("the interface is gone"));
        });
  }
  std::vector<NotedEvent> events() const {
    std::lock_guard guard(state_->mutex);
    return state_->events;
  }
  // The speaking events as (started?, frames sent before it) pairs.
  std::vector<std::pair<bool, std::size_t>> speaking() const {
    std::vector<std::pair<bool, std::size_t>> out;
    for (const auto& noted : events()) {
      if (std::holds_alternative<SpeakingStarted>(noted.event)) out.emplace_back(true, noted.frames_before);
      if (std::holds_alternative<SpeakingStopped>(noted.event)) out.emplace_back(false, noted.frames_before);
    }
    return out;
  }
  std::vector<NotedEvent> bands() const {
    std::vector<NotedEvent> out;
    for (const auto& noted : events()) {
      if (std::holds_alternative<AudioBandsEvent>(noted.event)) out.push_back(noted);
    }
    return out;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<NotedEvent> events;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline Frame frame_of(std::int16_t value) {
  Frame frame;
  frame.fill(value);
  return frame;
}

// A ring, its two ends, the recording source and the events, and the config built on them.
struct MicDspRig {
  explicit MicDspRig(std::uint32_t rate = kCallRate, FramePush answer = FrameSent{})
      : source(std::make_shared<RecordingFrameSink>(std::move(answer))) {
    config.identity = "local-identity";
    config.device_rate = rate;
    config.audio_source = source;
    config.event_sink = events.sink(source);
  }
  ~MicDspRig() { stop_and_wait(); }

  void push(std::span<const std::int16_t> samples) {
    ends.producer.push(samples);
    ends.producer.wake_slot().try_wake();
  }
  void start() {
    config.ring = ends.consumer;
    auto spawned = spawn_mic_dsp_thread(config);
    ASSERT_TRUE(spawned.has_value()) << spawned.error().display();
    handle.emplace(std::move(*spawned));
  }
  // Each frame pushed once the one before has reached the source.
  void feed(const std::vector<Frame>& frames) {
    for (const auto& frame : frames) {
      const std::size_t before = source->count() + dropped();
      push(frame);
      ASSERT_TRUE(eventually([&] { return source->count() + dropped() > before; }));
    }
  }
  std::size_t dropped() const { return handle ? handle->totals().capture_errors.load() : 0; }
  // Drops the handle and waits until the thread has let go of its config (its mute flag is
  // then held by the rig's config alone).
  void stop_and_wait() {
    if (!handle) return;
    handle.reset();
    EXPECT_TRUE(eventually([&] { return config.muted.use_count() == 1; }));
  }

  SampleRingEnds ends = make_sample_ring();
  EventRecorder events;
  std::shared_ptr<RecordingFrameSink> source;
  MicDspConfig config{.ring = ends.consumer};
  std::optional<AudioWorkerHandle> handle;
};

}  // namespace venlox::engine::voice::testing
