#include "frame_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace venlox::capture_helper {

namespace asio = boost::asio;

struct FrameChannelState {
  FrameChannelState(asio::any_io_executor ex, std::size_t cap) : executor(ex), capacity(cap) {}

  asio::any_io_executor executor;
  const std::size_t capacity;
  // The receiver's timer, touched only on its executor: the receiver waits on it, a sender's
  // post cancels the wait. The receiver owns it, so it goes before the executor does.
  std::weak_ptr<asio::steady_timer> wake;

  std::mutex mutex;
  std::condition_variable room;
  std::deque<capture::CaptureMsg> queue;
  std::size_t senders = 0;
  bool receiver_gone = false;
  bool receiver_waiting = false;

  // Called with the mutex held. Posting under the lock means no post can follow the
  // receiver's close, after which the executor may go away.
  void wake_receiver() {
    if (!receiver_waiting || receiver_gone) return;
    receiver_waiting = false;
    asio::post(executor, [timer = wake] {
      if (auto alive = timer.lock()) alive->cancel();
    });
  }
};

FrameSender::FrameSender(std::shared_ptr<FrameChannelState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

FrameSender::FrameSender(const FrameSender& other) : FrameSender(other.state_) {}

FrameSender::FrameSender(FrameSender&& other) noexcept : state_(std::move(other.state_)) {}

FrameSender::~FrameSender() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (--state_->senders == 0) state_->wake_receiver();
}

Offer FrameSender::offer(capture::CaptureMsg msg) {
  std::lock_guard lock(state_->mutex);
  if (state_->receiver_gone) return Offer::Closed;
  if (state_->queue.size() >= state_->capacity) return Offer::Full;
  state_->queue.push_back(std::move(msg));
  state_->wake_receiver();
  return Offer::Sent;
}

bool FrameSender::send(capture::CaptureMsg msg) {
  std::unique_lock lock(state_->mutex);
  state_->room.wait(lock, [&] { return state_->receiver_gone || state_->queue.size() < state_->capacity; });
  if (state_->receiver_gone) return false;
  state_->queue.push_back(std::move(msg));
  state_->wake_receiver();
  return true;
}

FrameReceiver::FrameReceiver(std::shared_ptr<FrameChannelState> state, asio::any_io_executor executor)
    : state_(std::move(state)), wake_(std::make_shared<asio::steady_timer>(executor)) {
  state_->wake = wake_;
}

FrameReceiver::~FrameReceiver() { close(); }

void FrameReceiver::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->queue.clear();
  }
  state_->room.notify_all();
  state_.reset();
}

void FrameReceiver::interrupt() {
  interrupted_ = true;
  wake_->cancel();
}

asio::awaitable<std::optional<capture::CaptureMsg>> FrameReceiver::receive() {
  while (state_ && !interrupted_) {
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_waiting = false;
      if (!state_->queue.empty()) {
        capture::CaptureMsg msg = std::move(state_->queue.front());
        state_->queue.pop_front();
        state_->room.notify_all();
        co_return msg;
      }
      if (state_->senders == 0) co_return std::nullopt;
      state_->receiver_waiting = true;
      // Armed before the lock is released: a sender's cancel is posted, so it runs only once
      // this coroutine has suspended in the wait below.
      wake_->expires_at(asio::steady_timer::time_point::max());
    }
    co_await wake_->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return std::nullopt;
}

FrameChannel make_frame_channel(asio::any_io_executor executor, std::size_t capacity) {
  auto state = std::make_shared<FrameChannelState>(executor, capacity);
  return FrameChannel{FrameSender(state), FrameReceiver(state, executor)};
}

}  // namespace venlox::capture_helper
