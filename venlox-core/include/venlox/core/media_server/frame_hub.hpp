#pragma once
// Video frames for the page: producers encode each I420 frame once into a binary message and
// publish it to the frame hub; every open frame socket has a subscription there holding the
// newest unsent frame per track, which its pump sends. A slow page never makes frames queue:
// a newer frame of a track replaces the older one it has not been sent yet, and at most
// kFramePendingTracks tracks wait at once (tracks come and go with every republished camera,
// so a page that stopped reading would otherwise keep a frame of each).
//
// Message layout (little-endian): key length k (u32), the track key (k bytes of UTF-8),
// width, height, Y stride, U stride, V stride (u32 each), the timestamp in microseconds
// (i64), then the Y plane (Y stride x height bytes) and the U and V planes (their stride x
// (height + 1) / 2 bytes each), stride padding included.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "venlox/core/runtime.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::core {

// One encoded frame message, shared by every socket it goes to.
using FrameMessage = std::shared_ptr<const std::vector<std::uint8_t>>;

// The three planes of an I420 frame as its buffer holds them.
struct I420Planes {
  crypto::ByteView y;
  crypto::ByteView u;
  crypto::ByteView v;
  std::uint32_t stride_y = 0;
  std::uint32_t stride_u = 0;
  std::uint32_t stride_v = 0;
};

// The frame message of one frame. A plane shorter than its stride and rows call for is
// padded with zeros rather than read past.
std::vector<std::uint8_t> encode_video_frame(std::string_view track_key, std::uint32_t width, std::uint32_t height,
                                             std::int64_t timestamp_us, const I420Planes& planes);

// How many tracks' frames one socket holds unsent at most.
inline constexpr std::size_t kFramePendingTracks = 16;

// The subscription of one socket: the newest unsent frame per track key (of at most
// kFramePendingTracks tracks) and a wake-up that is remembered while nobody waits.
class FrameSubscriber {
 public:
  explicit FrameSubscriber(asio::any_io_executor executor) : wake_(std::move(executor), 1) {}

  // Replaces the track's unsent frame; a track new to the pending ones when they are full
  // takes the place of the track offered longest ago. Either way a frame is dropped unsent.
  void offer(std::string track_key, FrameMessage message);
  // Everything pending, leaving nothing.
  std::vector<FrameMessage> take_all();
  // Returns once something was offered since the last wait returned (at once if it was).
  asio::awaitable<void> wait();
  // Frames waiting now, and frames dropped unsent so far.
  std::size_t pending() const;
  std::uint64_t dropped() const;

 private:
  struct Pending {
    FrameMessage message;
    std::uint64_t offered = 0;  // the offer's place in this subscription's order
  };
  mutable std::mutex mutex_;
  std::map<std::string, Pending, std::less<>> pending_;
  std::uint64_t offers_ = 0;
  std::uint64_t dropped_ = 0;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

class FrameHub {
 public:
  void subscribe(std::shared_ptr<FrameSubscriber> subscriber);
  void unsubscribe(const FrameSubscriber* subscriber);
  std::vector<std::shared_ptr<FrameSubscriber>> subscribers();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<FrameSubscriber>> subscribers_;
};

// Hands the message to every current subscription. A message too short for its key length,
// or whose key is not UTF-8, is dropped without a trace.
void publish_frame(FrameHub& hub, FrameMessage message);

}  // namespace venlox::core
