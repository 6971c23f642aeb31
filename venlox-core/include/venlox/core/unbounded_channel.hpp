#pragma once
// A channel of unbounded capacity between any number of senders and one receiver. Sending
// never waits (audio and other real-time threads send on it); the receiver awaits the next
// value as a coroutine on its own executor. Once every sender is gone and the queue is empty,
// the receive ends with no value; a value sent after the receiver is gone is discarded.
#include <cassert>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace venlox::core {

namespace unbounded_detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> queue;
  bool senders_gone = false;
  bool receiver_gone = false;
  // The receive parked while the queue was empty; called once, outside the lock.
  std::move_only_function<void(std::optional<T>)> waiter;

  bool push(T value) {
    std::unique_lock lock(mutex);
    if (receiver_gone) return false;
    if (waiter) {
      auto parked = std::exchange(waiter, nullptr);
      lock.unlock();
      parked(std::optional<T>(std::move(value)));
      return true;
    }
    queue.push_back(std::move(value));
    return true;
  }

  void close_senders() {
    std::unique_lock lock(mutex);
    senders_gone = true;
    if (!waiter) return;
    auto parked = std::exchange(waiter, nullptr);
    lock.unlock();
    parked(std::nullopt);
  }
};

// Shared by every copy of one channel's senders; the last copy's release closes the channel.
template <class T>
struct SenderToken {
  std::shared_ptr<ChannelState<T>> state;
  explicit SenderToken(std::shared_ptr<ChannelState<T>> s) : state(std::move(s)) {}
  ~SenderToken() { state->close_senders(); }
  SenderToken(const SenderToken&) = delete;
  SenderToken& operator=(const SenderToken&) = delete;
};

}  // namespace unbounded_detail

template <class T>
class UnboundedSender {
 public:
  explicit UnboundedSender(std::shared_ptr<unbounded_detail::SenderToken<T>> token) : token_(std::move(token)) {}

  // Queues the value (or hands it to a waiting receive) without waiting; false when the
  // receiver is gone and the value was discarded.
  bool send(T value) const { return token_->state->push(std::move(value)); }

 private:
  std::shared_ptr<unbounded_detail::SenderToken<T>> token_;
};

template <class T>
class UnboundedReceiver {
 public:
  explicit UnboundedReceiver(std::shared_ptr<unbounded_detail::ChannelState<T>> state) : state_(std::move(state)) {}
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  // The channel it held is let go as the destructor lets it go, so its senders stop.
  UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  UnboundedReceiver(const UnboundedReceiver&) = delete;
  UnboundedReceiver& operator=(const UnboundedReceiver&) = delete;
  ~UnboundedReceiver() { release(); }

  // The next value at once when one is queued; none otherwise.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

  // The next value, or none once every sender is gone and nothing is left. One receive at a
  // time; it resumes on the awaiting coroutine's executor, never on a sender's thread.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto initiation = [state = state_](auto handler) {
      auto complete = [handler = std::move(handler)](std::optional<T> value) mutable {
        auto executor = boost::asio::get_associated_executor(handler);
        auto call = [handler = std::move(handler), value = std::move(value)]() mutable {
          std::move(handler)(std::move(value));
        };
        boost::asio::post(executor, std::move(call));
      };
      std::unique_lock lock(state->mutex);
      assert(!state->waiter);
      if (!state->queue.empty()) {
        std::optional<T> value(std::move(state->queue.front()));
        state->queue.pop_front();
        lock.unlock();
        complete(std::move(value));
      } else if (state->senders_gone) {
        lock.unlock();
        complete(std::nullopt);
      } else {
        state->waiter = std::move(complete);
      }
    };
    auto next = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::optional<T>)>(
        initiation, boost::asio::use_awaitable);
    co_return next;
  }

 private:
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->queue.clear();
  }

  std::shared_ptr<unbounded_detail::ChannelState<T>> state_;
};

template <class T>
struct UnboundedChannel {
  UnboundedSender<T> sender;
  UnboundedReceiver<T> receiver;
};

template <class T>
UnboundedChannel<T> make_unbounded_channel() {
  auto state = std::make_shared<unbounded_detail::ChannelState<T>>();
  auto token = std::make_shared<unbounded_detail::SenderToken<T>>(state);
  return UnboundedChannel<T>{UnboundedSender<T>(std::move(token)), UnboundedReceiver<T>(std::move(state))};
}

}  // namespace venlox::core
