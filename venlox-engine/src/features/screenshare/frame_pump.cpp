/*
 * Moves captured frames to a local preview through a slot that holds one frame, so a slow consumer
 * skips frames instead of queueing them. submit fills the slot, and a worker on the blocking pool
 * takes the frame, converts it to I420, passes it to the preview sink and recycles its buffer. The
 * sink may shrink the picture, publishes it, then sends a copy to the hub at the size and rate the
 * viewer wants. One mutex guards the slot, the spare buffers and the closed flag; close is what
 * ends the worker.
 */
#include "venlox/engine/screenshare/frame_pump.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/asio/post.hpp>

#include "venlox/capture/messages.hpp"
#include "venlox/engine/screenshare/picture_ops.hpp"

namespace venlox::engine::screenshare {

namespace {

// The unset wants of a local preview: a small picture a few times a second.
constexpr VideoWants kUnsetPreviewWants{640, 360, 5};

std::uint32_t even_down(std::uint32_t v) { return v & ~1u; }

}  // namespace

PumpFrame pump_frame_of(capture::Frame frame) {
  return PumpFrame{.form = PumpFrame::Form::Bgrx,
                   .width = frame.width,
                   .height = frame.height,
                   .stride = frame.stride,
                   .timestamp_us = frame.timestamp_us,
                   .buffer = std::move(frame.bgrx)};
}

// No stride is set, because pump_one reads these planes as packed rows of the frame's own width.
PumpFrame pump_frame_of(capture::FrameI420 frame) {
  return PumpFrame{.form = PumpFrame::Form::I420,
                   .width = frame.width,
                   .height = frame.height,
                   .timestamp_us = frame.timestamp_us,
                   .buffer = std::move(frame.planes)};
}

bool FrameRateGate::accept(Clock::time_point now) {
  if (last_accepted) {
    // A time before the last accepted one counts as no time passed, so a negative gap cannot
    // arise. A refused frame leaves last_accepted alone, and the interval keeps running from the
    // last frame let through.
    const auto elapsed = now > *last_accepted ? now - *last_accepted : Clock::duration::zero();
    if (elapsed < min_interval) return false;
  }
  last_accepted = now;
  return true;
}

std::chrono::microseconds share_gate_interval(std::uint32_t fps) {
  // The interval is 5% shorter than the frame time, so frames that arrive slightly early still
  // pass: 30 fps gives 31666 µs instead of 33333. A rate of 0 is treated as 1.
  return std::chrono::microseconds(950'000 / std::max<std::uint32_t>(fps, 1));
}

// I420 halves both sides for chroma, so sides are kept even and at least 2: 1 becomes 2, and 7
// becomes 6.
std::uint32_t even_side(std::uint64_t side) {
  if (side < 3) return 2;
  return even_down(static_cast<std::uint32_t>(std::min<std::uint64_t>(side, std::numeric_limits<std::uint32_t>::max())));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> ceiling_target(std::uint32_t width, std::uint32_t height,
                                                                       std::uint32_t ceiling) {
  if (ceiling == 0 || height <= ceiling) return std::nullopt;
  // Adding half the height rounds to the nearest width, and 64 bits keep the product from
  // overflowing. A 1366x768 picture under a ceiling of 720 gives 1281, which even_side turns into
  // 1280, so the target is 1280x720.
  const std::uint64_t scaled = (std::uint64_t{width} * ceiling + height / 2) / height;
  return std::pair{even_side(scaled), even_side(ceiling)};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> wants_scale_target(const WantsState& wants, std::uint32_t width,
                                                                          std::uint32_t height) {
  if (wants.code != WantsCode::Want) return std::nullopt;
  const auto [w, h, fps] = wants.wants;
  (void)fps;
  if (w == 0 || h == 0) return std::nullopt;
  // Scaling starts when both sides are at least twice the wanted ones; a picture closer in size is
  // sent as it is.
  if (std::uint64_t{width} < 2ull * w || std::uint64_t{height} < 2ull * h) return std::nullopt;
  // The smaller ratio makes both sides fit while keeping the shape: 1920x1200 for a wanted 640x360
  // takes 0.3 and gives 576x360.
  const double s = std::min(double(w) / double(width), double(h) / double(height));
  const auto side = [s](std::uint32_t v) {
    const double r = std::round(double(v) * s);
    const double clamped = std::clamp(r, 0.0, double(std::numeric_limits<std::uint32_t>::max()));
    return even_side(static_cast<std::uint64_t>(clamped));
  };
  return std::pair{side(width), side(height)};
}

bool wants_rate_allows(std::uint32_t fps, std::optional<Clock::time_point> last, Clock::time_point now) {
  if (fps == 0 || !last) return true;
  // The gap is 10% shorter than the frame time to tolerate jitter: 5 fps asks for 180000 µs, not
  // 200000. A rate of 0 sets no limit.
  const auto gap = std::chrono::microseconds(900'000 / fps);
  const auto elapsed = now > *last ? now - *last : Clock::duration::zero();
  return elapsed >= gap;
}

core::FrameMessage pack_video_frame(std::string_view key, const livekit::I420Picture& picture,
                                    std::int64_t timestamp_us) {
  // Chroma rounds up for an odd width, so 5 gives 3. The strides equal the plane widths, which
  // means the picture's rows must have no padding.
  const auto chroma = static_cast<std::uint32_t>((picture.width + 1) / 2);
  core::I420Planes planes{.y = picture.y,
                          .u = picture.u,
                          .v = picture.v,
                          .stride_y = static_cast<std::uint32_t>(picture.width),
                          .stride_u = chroma,
                          .stride_v = chroma};
  return std::make_shared<const std::vector<std::uint8_t>>(core::encode_video_frame(
      key, static_cast<std::uint32_t>(picture.width), static_cast<std::uint32_t>(picture.height), timestamp_us, planes));
}

void preview_frame_sink(PreviewSink& sink, livekit::I420Picture& picture, std::int64_t timestamp_us,
                        Clock::time_point now, PumpScratch& scratch) {
  livekit::I420Picture* current = &picture;
  // The ceiling is read anew for each frame, so a change takes effect on the next one. Zero or no
  // setting means no ceiling.
  const std::uint32_t ceiling = sink.max_height ? sink.max_height->load(std::memory_order_relaxed) : 0;
  if (auto target = ceiling_target(picture.width, picture.height, ceiling)) {
    scale_i420(picture, static_cast<int>(target->first), static_cast<int>(target->second), scratch.ceiled);
    current = &scratch.ceiled;
  }
  // Publishing comes before the preview's hidden and rate checks, so those do not hold it back.
  if (sink.publish) {
    // The published frame carries the capture time; a helper that gave none gets ours.
    const std::int64_t stamp = timestamp_us != 0 ? timestamp_us : capture::now_us();
    current->timestamp_us = stamp;
    sink.publish(*current);
  }
  WantsState wants = sink.wants.current();
  if (wants.code == WantsCode::Hidden) return;
  if (wants.code == WantsCode::Unset) wants = WantsState::want(kUnsetPreviewWants);
  if (!wants_rate_allows(wants.wants.fps, sink.last_push, now)) return;
  sink.last_push = now;
  if (auto target = wants_scale_target(wants, current->width, current->height)) {
    // The source may be scratch.ceiled by now, so the result goes into a separate scratch picture.
    scale_i420(*current, static_cast<int>(target->first), static_cast<int>(target->second), scratch.preview);
    current = &scratch.preview;
  }
  if (sink.hub) core::publish_frame(*sink.hub, pack_video_frame(sink.key, *current, timestamp_us));
}

// The caller must hold mutex_. Once the limit is reached, the buffer is freed instead of kept.
void FramePump::keep_spare(capture::Bytes buffer) {
  if (spares_.size() < kMaxSpareBuffers) spares_.push_back(std::move(buffer));
}

void FramePump::submit(PumpFrame frame) {
  {
    std::lock_guard guard(mutex_);
    if (closed_) return;
    // A frame still waiting is replaced by the newer one, and its buffer is saved for reuse.
    if (slot_) keep_spare(std::move(slot_->buffer));
    slot_ = std::move(frame);
  }
  ready_.notify_one();
}

void FramePump::take_spare(capture::FramePool& slot) {
  std::lock_guard guard(mutex_);
  if (spares_.empty()) {
    // With no spare left, the caller's slot is emptied rather than left with what it held.
    slot.reset();
    return;
  }
  slot = std::move(spares_.back());
  spares_.pop_back();
}

void FramePump::close() {
  {
    std::lock_guard guard(mutex_);
    closed_ = true;
    // A frame still waiting is discarded, and next returns nothing from now on. A single wake-up
    // is enough for the one worker that frame_pump_start posts.
    slot_.reset();
  }
  ready_.notify_one();
}

std::optional<PumpFrame> FramePump::next() {
  std::unique_lock guard(mutex_);
  // The condition is tested under the lock, so a notification sent before the wait began is not
  // lost and a spurious wake-up does no harm.
  ready_.wait(guard, [&] { return slot_.has_value() || closed_; });
  if (closed_) return std::nullopt;
  std::optional<PumpFrame> frame = std::move(slot_);
  // A moved-from optional still counts as holding a value; without the reset the next call would
  // hand out an emptied frame.
  slot_.reset();
  return frame;
}

void FramePump::recycle(capture::Bytes buffer) {
  std::lock_guard guard(mutex_);
  if (!closed_) keep_spare(std::move(buffer));
}

std::size_t FramePump::spare_count() const {
  std::lock_guard guard(mutex_);
  return spares_.size();
}

// Returns false when the frame is dropped for its size, a short buffer or the rate gate. True
// means it reached the sink, which may still skip the preview.
bool pump_one(FramePumpConfig& config, PumpFrame& frame, Clock::time_point now, PumpScratch& scratch) {
  if (frame.form == PumpFrame::Form::Bgrx) {
    if (frame.width < 2 || frame.height < 2) return false;
    if (!config.gate.accept(now)) return false;
    const std::uint32_t w = even_down(frame.width);
    const std::uint32_t h = even_down(frame.height);
    if (frame.buffer.size() < std::uint64_t{frame.stride} * h || frame.stride < 4ull * w) return false;
    bgrx_to_i420(frame.buffer.data(), static_cast<int>(frame.stride), static_cast<int>(w), static_cast<int>(h),
                 scratch.converted);
  } else {
    const std::uint32_t w = even_down(frame.width);
    const std::uint32_t h = even_down(frame.height);
    if (w == 0 || h == 0) return false;
    const std::uint64_t luma = std::uint64_t{frame.width} * frame.height;
    // The planes lie one after another: 640x360 has 230400 luma bytes and 57600 for each chroma
    // plane, 345600 in all, with the last plane starting at 288000.
    if (frame.buffer.size() < luma + 2ull * (w / 2) * (h / 2)) return false;
    // The gate is asked after the size checks, so a short I420 frame does not use up a turn.
    if (!config.gate.accept(now)) return false;
    shape_picture(scratch.converted, static_cast<int>(w), static_cast<int>(h));
    const std::uint8_t* base = frame.buffer.data();
    const std::uint64_t chroma_plane = std::uint64_t{frame.width / 2} * (frame.height / 2);
    // Source rows advance by the full frame width while the even width is copied, which trims an
    // odd last column.
    copy_plane(base, static_cast<int>(frame.width), scratch.converted.y.data(), static_cast<int>(w),
               static_cast<int>(w), static_cast<int>(h));
    copy_plane(base + luma, static_cast<int>(frame.width / 2), scratch.converted.u.data(), static_cast<int>(w / 2),
               static_cast<int>(w / 2), static_cast<int>(h / 2));
    copy_plane(base + luma + chroma_plane, static_cast<int>(frame.width / 2), scratch.converted.v.data(),
               static_cast<int>(w / 2), static_cast<int>(w / 2), static_cast<int>(h / 2));
  }
  preview_frame_sink(config.sink, scratch.converted, frame.timestamp_us, now, scratch);
  return true;
}

void frame_pump_worker(std::shared_ptr<FramePump> pump, FramePumpConfig config) {
  // Kept across frames so that its pictures can be reused. The frame's buffer is recycled whether
  // or not pump_one accepted it.
  PumpScratch scratch;
  while (auto frame = pump->next()) {
    pump_one(config, *frame, Clock::now(), scratch);
    pump->recycle(std::move(frame->buffer));
  }
}

std::shared_ptr<FramePump> frame_pump_start(core::Runtime& runtime, FramePumpConfig config) {
  auto pump = std::make_shared<FramePump>();
  // The worker holds a pool thread while it waits in next, so shutdown has to call close to free
  // it. The posted task owns the pump too, so dropping the returned pointer does not stop it.
  runtime.release_at_shutdown(pump, [raw = pump.get()] { raw->close(); });
  boost::asio::post(runtime.blocking_pool(),
                    [pump, config = std::move(config)]() mutable { frame_pump_worker(pump, std::move(config)); });
  return pump;
}

}  // namespace venlox::engine::screenshare
