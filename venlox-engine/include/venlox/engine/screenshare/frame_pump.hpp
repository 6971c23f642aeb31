#pragma once
// The frame pump between a capture helper's socket reader and the call: the reader only moves
// byte buffers into a one-frame mailbox (the newest wins) and takes recycled ones back; one
// worker on the blocking pool gates the rate, converts BGRX to I420, applies the height
// ceiling, feeds the published track and sends a throttled, downsized copy to the frame hub
// under the preview key. The sizing rules are plain functions so that the remote videos
// share them.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "venlox/capture/stream.hpp"
#include "venlox/core/media_server/frame_hub.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/engine/screenshare/share_state.hpp"
#include "venlox/livekit/media.hpp"

namespace venlox::engine::screenshare {

using Clock = std::chrono::steady_clock;

struct PumpFrame {
  enum class Form : std::uint8_t { Bgrx, I420 };
  Form form = Form::Bgrx;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;  // BGRX only
  std::int64_t timestamp_us = 0;
  capture::Bytes buffer;
};
PumpFrame pump_frame_of(capture::Frame frame);
PumpFrame pump_frame_of(capture::FrameI420 frame);

struct FrameRateGate {
  std::optional<Clock::time_point> last_accepted;
  std::chrono::microseconds min_interval{0};
  // Accepts the first frame, then one at least `min_interval` after the last accepted one;
  // an accepted frame's instant becomes the last.
  bool accept(Clock::time_point now);
};

// Where a local picture goes: the published track (none for a preview-only pump) and the
// preview under `key` within the key's wants.
struct PreviewSink {
  VideoSlotReader wants;
  std::optional<Clock::time_point> last_push;
  std::string key;
  std::function<void(const livekit::I420Picture&)> publish;
  std::shared_ptr<std::atomic<std::uint32_t>> max_height;
  std::shared_ptr<core::FrameHub> hub;
};

struct FramePumpConfig {
  PreviewSink sink;
  FrameRateGate gate;
};

// The preview gap of a screen share at `fps` (already clamped): 950,000 / max(fps, 1) µs.
std::chrono::microseconds share_gate_interval(std::uint32_t fps);

// Pictures are even-sized; below 3 a side becomes 2.
std::uint32_t even_side(std::uint64_t side);
// The size under a height ceiling (0: none), or none when the picture fits.
std::optional<std::pair<std::uint32_t, std::uint32_t>> ceiling_target(std::uint32_t width, std::uint32_t height,
                                                                       std::uint32_t ceiling);
// The shrunk size a wants value asks for, or none (only a `Want` of both sides non-zero that
// the picture at least doubles in both directions shrinks it).
std::optional<std::pair<std::uint32_t, std::uint32_t>> wants_scale_target(const WantsState& wants, std::uint32_t width,
                                                                          std::uint32_t height);
// Whether a frame at `now` may go out after one at `last` under `fps` (0: no limit): at least
// ⌊900,000 / fps⌋ µs between them.
bool wants_rate_allows(std::uint32_t fps, std::optional<Clock::time_point> last, Clock::time_point now);

// The frame hub message of one picture.
core::FrameMessage pack_video_frame(std::string_view key, const livekit::I420Picture& picture,
                                    std::int64_t timestamp_us);

// The worker's reusable pictures.
struct PumpScratch {
  livekit::I420Picture converted;
  livekit::I420Picture ceiled;
  livekit::I420Picture preview;
};

// One accepted picture: the ceiling, the published track, then the preview within its wants.
void preview_frame_sink(PreviewSink& sink, livekit::I420Picture& picture, std::int64_t timestamp_us,
                        Clock::time_point now, PumpScratch& scratch);

// The mailbox.
class FramePump {
 public:
  void submit(PumpFrame frame);
  void take_spare(capture::FramePool& slot);
  void close();
  // The worker's side: the next frame, or none once closed.
  std::optional<PumpFrame> next();
  void recycle(capture::Bytes buffer);
  std::size_t spare_count() const;

 private:
  void keep_spare(capture::Bytes buffer);
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<capture::Bytes> spares_;
  std::optional<PumpFrame> slot_;
  bool closed_ = false;
};
inline constexpr std::size_t kMaxSpareBuffers = 2;

// Closes the pump when the task that feeds it ends, also by an abort.
struct ClosePumpOnExit {
  std::shared_ptr<FramePump> pump;
  ~ClosePumpOnExit() {
    if (pump) pump->close();
  }
};

// Converts and hands on one frame taken from the mailbox (the gate first); false when the
// frame was dropped.
bool pump_one(FramePumpConfig& config, PumpFrame& frame, Clock::time_point now, PumpScratch& scratch);
// The worker loop; returns once the pump is closed.
void frame_pump_worker(std::shared_ptr<FramePump> pump, FramePumpConfig config);
// A new mailbox with its worker started on the runtime's blocking pool, detached; a shutdown
// closes it before joining the pool, since the task that would close it no longer runs.
std::shared_ptr<FramePump> frame_pump_start(core::Runtime& runtime, FramePumpConfig config);

}  // namespace venlox::engine::screenshare
