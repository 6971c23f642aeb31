#pragma once
// Media of a room without WebRTC types: the local sources the program feeds (10 ms frames of
// 48 kHz mono audio, I420 pictures), the publish options of a track, and the queues remote
// frames arrive in. The WebRTC side behind the sources lives in the library's own sources.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace venlox::livekit {

inline constexpr int kAudioSampleRate = 48000;
inline constexpr std::size_t kAudioFrameSamples = 480;  // 10 ms at 48 kHz
// Remote audio waiting for its reader; when the reader falls behind the oldest goes.
inline constexpr std::size_t kRemoteAudioQueueFrames = 10;
// Remote pictures: a reader wants the newest, so only a couple are kept.
inline constexpr std::size_t kRemoteVideoQueueFrames = 2;

// One 10 ms frame of signed 16-bit mono samples at 48 kHz.
struct AudioFrame {
  std::vector<std::int16_t> samples;
};

// A picture in I420 with tightly packed planes: Y is width × height, U and V are
// ceil(width/2) × ceil(height/2).
struct I420Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> y;
  std::vector<std::uint8_t> u;
  std::vector<std::uint8_t> v;
  std::int64_t timestamp_us = 0;
};
// A black picture of that size with its planes laid out as above.
I420Picture blank_picture(int width, int height);

enum class TrackKind : std::uint8_t { audio, video };
enum class TrackSource : std::uint8_t { unknown, camera, microphone, screen_share, screen_share_audio };

enum class VideoCodec : std::uint8_t { vp8, vp9, h264, av1, h265 };
std::string_view video_codec_name(VideoCodec codec);

struct PublishOptions {
  std::string name;
  TrackSource source = TrackSource::unknown;
  // Video only. A codec this build cannot encode publishes VP8 instead.
  VideoCodec video_codec = VideoCodec::vp8;
  std::optional<std::uint32_t> max_bitrate;  // bit/s
  std::optional<double> max_framerate;
  // Every track is sent in one layer: simulcast is not offered.
};

// What a subscriber asks of a remote video track: off altogether, or a size and rate to aim at.
struct VideoWants {
  bool enabled = true;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
};

// A bounded queue between a WebRTC thread and the reader: pushing never waits; a full queue
// loses its oldest frame.
template <class T>
class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  void push(T frame) {
    std::shared_ptr<const std::function<void()>> hook;
    {
      std::lock_guard guard(lock_);
      if (closed_) return;
      if (frames_.size() >= capacity_) {
        frames_.pop_front();
        ++dropped_;
      }
      frames_.push_back(std::move(frame));
      ++pushed_;
      hook = on_push_;
    }
    ready_.notify_one();
    if (hook) (*hook)();
  }
  // Called after every push and at the close, outside the queue's lock, so that a reader
  // waiting elsewhere (a coroutine) wakes; it must not wait, and not push. Null clears it.
  void set_on_push(std::shared_ptr<const std::function<void()>> hook) {
    std::lock_guard guard(lock_);
    on_push_ = std::move(hook);
  }
  std::optional<T> try_pop() {
    std::lock_guard guard(lock_);
    return take();
  }
  // Waits up to `limit` for a frame; none at the limit or once the queue is closed and empty.
  std::optional<T> pop_for(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    ready_.wait_for(guard, limit, [&] { return !frames_.empty() || closed_; });
    return take();
  }
  // No frame follows; a waiting reader wakes.
  void close() {
    std::shared_ptr<const std::function<void()>> hook;
    {
      std::lock_guard guard(lock_);
      closed_ = true;
      hook = on_push_;
    }
    ready_.notify_all();
    if (hook) (*hook)();
  }
  bool closed() const {
    std::lock_guard guard(lock_);
    return closed_;
  }
  std::uint64_t dropped() const {
    std::lock_guard guard(lock_);
    return dropped_;
  }
  std::uint64_t pushed() const {
    std::lock_guard guard(lock_);
    return pushed_;
  }

 private:
  std::optional<T> take() {
    if (frames_.empty()) return std::nullopt;
    T frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }

  const std::size_t capacity_;
  mutable std::mutex lock_;
  std::condition_variable ready_;
  std::deque<T> frames_;
  bool closed_ = false;
  std::shared_ptr<const std::function<void()>> on_push_;
  std::uint64_t dropped_ = 0;
  std::uint64_t pushed_ = 0;
};

using RemoteAudioStream = FrameQueue<AudioFrame>;
using RemoteVideoStream = FrameQueue<I420Picture>;

// Audio the program pushes in: 10 ms of 48 kHz mono each time, from whatever thread captures.
// No echo canceller, noise suppressor or gain control runs on it here; the caller already
// processed the sound.
class LocalAudioSource {
 public:
  static std::shared_ptr<LocalAudioSource> create();
  ~LocalAudioSource();
  // False for a frame of another length.
  bool push(std::span<const std::int16_t> samples);
  // The same as a plain callable the capture thread can hold.
  std::function<bool(std::span<const std::int16_t>)> pusher();

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit LocalAudioSource(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Pictures the program pushes in (camera, screen), any size; a screen source tells the
// encoder to favour sharpness over motion.
class LocalVideoSource {
 public:
  static std::shared_ptr<LocalVideoSource> create(bool screencast = false);
  ~LocalVideoSource();
  // False for planes that do not match the picture's size.
  bool push(const I420Picture& picture);

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit LocalVideoSource(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace venlox::livekit
