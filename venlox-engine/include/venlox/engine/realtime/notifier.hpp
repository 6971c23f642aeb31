#pragma once
// A wake-all signal for coroutines: `wait_for` returns when someone calls `notify_all` after
// the waiter registered, or when its limit passes, whichever comes first. A wake-up with no
// waiter does nothing; a waiter registered after a wake-up waits for the next one.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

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

// The "history_transfer" words the rooms brought, counted by copy and word, so a role can tell
// whether the other device said something about its copy since it last asked the service:
// the wake-up alone says only that some word about some copy came, this device's own
// included. One per process context.
class HistoryTransferWords {
 public:
  void heard(const std::string& transfer_id, const std::string& word);
  // How many of `words` about the copy have come so far.
  std::uint64_t count(const std::string& transfer_id, std::initializer_list<std::string_view> words);

 private:
  std::mutex lock_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> heard_;
};
std::shared_ptr<HistoryTransferWords> history_transfer_words(core::AppState& state);

}  // namespace venlox::engine::realtime
