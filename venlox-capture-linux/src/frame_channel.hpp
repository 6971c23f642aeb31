#pragma once
// The bounded channel between the capture threads (plain threads, many senders) and the
// session's writer (one asynchronous receiver on the helper's io_context). Frames are offered
// without waiting and dropped when the channel is full; `Format` and `Error` wait for room.
// The channel closes for the receiver when the last sender is gone, and for the senders when
// the receiver is gone.
#include "venlox/capture/messages.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <optional>

namespace venlox::capture_helper {

struct FrameChannelState;

enum class Offer { Sent, Full, Closed };

class FrameSender {
 public:
  explicit FrameSender(std::shared_ptr<FrameChannelState> state);
  FrameSender(const FrameSender& other);
  FrameSender(FrameSender&& other) noexcept;
  FrameSender& operator=(const FrameSender&) = delete;
  FrameSender& operator=(FrameSender&&) = delete;
  ~FrameSender();

  // Never waits: a message that finds the channel full is dropped.
  Offer offer(capture::CaptureMsg msg);
  // Waits for room; false when the receiver is gone (the message is dropped).
  bool send(capture::CaptureMsg msg);

 private:
  std::shared_ptr<FrameChannelState> state_;
};

class FrameReceiver {
 public:
  FrameReceiver(std::shared_ptr<FrameChannelState> state, boost::asio::any_io_executor executor);
  FrameReceiver(FrameReceiver&&) noexcept = default;
  FrameReceiver& operator=(FrameReceiver&&) = delete;
  ~FrameReceiver();

  // The next message in arrival order, or none once every sender is gone and the channel is
  // empty.
  boost::asio::awaitable<std::optional<capture::CaptureMsg>> receive();
  // Lets go of the channel: senders see it closed from now on.
  void close();
  // Ends a waiting receive, and every later one, with none: there is nobody left to write to.
  // Called on the receiver's executor.
  void interrupt();

 private:
  std::shared_ptr<FrameChannelState> state_;
  std::shared_ptr<boost::asio::steady_timer> wake_;
  bool interrupted_ = false;
};

struct FrameChannel {
  FrameSender sender;
  FrameReceiver receiver;
};

// The receiver runs on `executor`, which must outlive it.
FrameChannel make_frame_channel(boost::asio::any_io_executor executor, std::size_t capacity);

}  // namespace venlox::capture_helper
