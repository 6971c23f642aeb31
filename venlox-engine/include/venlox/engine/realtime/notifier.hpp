#pragma once
// A wake-all signal for coroutines: `wait_for` returns when someone calls `notify_all` after
// the waiter registered, or when its limit passes, whichever comes first. A wake-up with no
// waiter does nothing; a waiter registered after a wake-up waits for the next one.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace venlox::engine::realtime {

class Notifier {
 public:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // A registration: wake-ups from its creation on are kept for its `wait`.
  class Ticket {
   public:
    Ticket(Notifier& owner, std::uint64_t id, std::shared_ptr<Channel> channel)
        : owner_(&owner), id_(id), channel_(std::move(channel)) {}
    Ticket(Ticket&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_), channel_(std::move(other.channel_)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    // Waits for a wake-up or the limit; true when woken.
    boost::asio::awaitable<bool> wait(std::chrono::nanoseconds limit);
    // Wakes this ticket's wait alone (or its next one), from any thread.
    void wake();

   private:
    Notifier* owner_;
    std::uint64_t id_;
    std::shared_ptr<Channel> channel_;
  };

  // Registers a waiter on the calling coroutine's executor.
  boost::asio::awaitable<Ticket> subscribe();
  // Registers and waits in one step.
  boost::asio::awaitable<bool> wait_for(std::chrono::nanoseconds limit);
  void notify_all();
  std::size_t waiters();

 private:
  std::mutex lock_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Channel>> waiters_;
};

}  // namespace venlox::engine::realtime

namespace venlox::core {
class AppState;
}

namespace venlox::engine::realtime {

// Woken for every "history_transfer" event a room receives, so the history transfer's waits
// end early; one per process context.
std::shared_ptr<Notifier> history_transfer_notifier(core::AppState& state);

}  // namespace venlox::engine::realtime
