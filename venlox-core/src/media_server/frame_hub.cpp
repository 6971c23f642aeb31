/*
 * Packs I420 pictures into byte messages and hands them to a hub's subscribers, each keeping only
 * the newest message per track until its reader takes it. publish_frame reads the track key back
 * from the front of the message, so it depends on the layout encode_video_frame writes. offer
 * stores a message and then signals, which lets a reader loop over wait and take_all.
 */
#include "venlox/core/media_server/frame_hub.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/text/utf8.hpp"

namespace venlox::core {

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t read_u32(const std::uint8_t* in) {
  return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 | std::uint32_t{in[3]} << 24;
}

// Writes exactly size bytes, cutting a longer plane and padding a shorter one with zeros, so plane
// offsets follow from the strides and height in the header.
void append_plane(std::vector<std::uint8_t>& out, crypto::ByteView plane, std::size_t size) {
  const std::size_t available = std::min(size, plane.size());
  out.insert(out.end(), plane.begin(), plane.begin() + static_cast<std::ptrdiff_t>(available));
  out.insert(out.end(), size - available, 0);
}

}  // namespace

std::vector<std::uint8_t> encode_video_frame(std::string_view track_key, std::uint32_t width, std::uint32_t height,
                                             std::int64_t timestamp_us, const I420Planes& planes) {
  // Rounds up so an odd height keeps its last chroma row: 5 luma rows need 3.
  const std::size_t chroma_rows = (std::size_t{height} + 1) / 2;
  const std::size_t y_size = std::size_t{planes.stride_y} * height;
  const std::size_t u_size = std::size_t{planes.stride_u} * chroma_rows;
  const std::size_t v_size = std::size_t{planes.stride_v} * chroma_rows;
  std::vector<std::uint8_t> out;
  // The fixed part is 32 bytes: 4 for the key length, 20 for five numbers, 8 for the timestamp.
  out.reserve(32 + track_key.size() + y_size + u_size + v_size);
  put_u32(out, static_cast<std::uint32_t>(track_key.size()));
  out.insert(out.end(), track_key.begin(), track_key.end());
  for (std::uint32_t value : {width, height, planes.stride_y, planes.stride_u, planes.stride_v}) put_u32(out, value);
  const auto stamp = static_cast<std::uint64_t>(timestamp_us);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(stamp >> (8 * i)));
  append_plane(out, planes.y, y_size);
  append_plane(out, planes.u, u_size);
  append_plane(out, planes.v, v_size);
  return out;
}

void FrameSubscriber::offer(std::string track_key, FrameMessage message) {
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t order = ++offers_;
    if (auto found = pending_.find(track_key); found != pending_.end()) {
      // The replacement also takes the new order, so eviction below picks the track whose latest
      // offer is oldest.
      found->second = Pending{std::move(message), order};
      ++dropped_;
    } else {
      if (pending_.size() >= kFramePendingTracks) {
        const auto oldest = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
          return a.second.offered < b.second.offered;
        });
        pending_.erase(oldest);
        ++dropped_;
      }
      pending_.emplace(std::move(track_key), Pending{std::move(message), order});
    }
  }
  // A full channel already holds a wake-up; one is enough.
  (void)wake_.try_send(boost::system::error_code{});
}

std::vector<FrameMessage> FrameSubscriber::take_all() {
  std::map<std::string, Pending, std::less<>> taken;
  {
    std::lock_guard lock(mutex_);
    // Swapping keeps the lock short; the messages are moved out afterwards, in track key order,
    // not offer order.
    taken.swap(pending_);
  }
  std::vector<FrameMessage> out;
  out.reserve(taken.size());
  for (auto& [key, entry] : taken) out.push_back(std::move(entry.message));
  return out;
}

std::size_t FrameSubscriber::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

std::uint64_t FrameSubscriber::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

// A return does not prove a frame is pending: a wake-up can outlive the take_all that already took
// its frame.
asio::awaitable<void> FrameSubscriber::wait() {
  (void)co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
}

void FrameHub::subscribe(std::shared_ptr<FrameSubscriber> subscriber) {
  std::lock_guard lock(mutex_);
  subscribers_.push_back(std::move(subscriber));
}

void FrameHub::unsubscribe(const FrameSubscriber* subscriber) {
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [subscriber](const auto& s) { return s.get() == subscriber; });
}

std::vector<std::shared_ptr<FrameSubscriber>> FrameHub::subscribers() {
  std::lock_guard lock(mutex_);
  // The copy lets the caller loop without the lock, and its shared pointers keep a subscriber
  // alive if it is unsubscribed meanwhile.
  return subscribers_;
}

void publish_frame(FrameHub& hub, FrameMessage message) {
  if (!message || message->size() < 4) return;
  const std::uint32_t key_length = read_u32(message->data());
  // Subtracts because key_length + 4 could wrap in 32 bits; the size check above keeps the
  // subtraction from wrapping.
  if (message->size() - 4 < key_length) return;
  std::string key(reinterpret_cast<const char*>(message->data()) + 4, key_length);
  if (!text::is_valid_utf8(key)) return;
  for (const auto& subscriber : hub.subscribers()) subscriber->offer(key, message);
}

}  // namespace venlox::core
