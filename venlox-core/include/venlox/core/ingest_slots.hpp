#pragma once
// What the envelope ingest keeps in the application state: the per-conversation guard that
// serialises ingest passes and merges requests an ended pass already satisfied, the news
// log of rows stored by recent passes (drained by the ingest commands), and the map from a
// channel to the conversation whose envelopes carry it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/core/runtime.hpp"

namespace venlox::core {

// One holder at a time, waiters served in the order they came. While nobody waits it holds
// nothing tied to an executor, so a slot may outlive the runtime its last pass ran on (the
// slots of a session are dropped lazily, after that session's runtime may be gone).
class IngestTurn {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(IngestTurn* turn) : turn_(turn) {}
    Guard(Guard&& o) noexcept : turn_(std::exchange(o.turn_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (turn_) turn_->release();
    }

   private:
    IngestTurn* turn_ = nullptr;
  };

  asio::awaitable<Guard> lock() {
    auto executor = co_await asio::this_coro::executor;
    auto wakeup = std::make_shared<Wakeup>(executor, 1);
    {
      std::lock_guard lock(mutex_);
      if (!held_) {
        held_ = true;
        wakeup.reset();
      } else {
        waiters_.push_back(wakeup);
      }
    }
    if (!wakeup) co_return Guard(this);
    try {
      co_await wakeup->async_receive(asio::use_awaitable);
    } catch (...) {
      // A waiter given up on: out of the queue, or, when the turn was already handed to it,
      // passed on to the next.
      bool handed = true;
      {
        std::lock_guard lock(mutex_);
        auto it = std::find(waiters_.begin(), waiters_.end(), wakeup);
        if (it != waiters_.end()) {
          waiters_.erase(it);
          handed = false;
        }
      }
      if (handed) release();
      throw;
    }
    co_return Guard(this);
  }

 private:
  using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // Hands the turn to the first waiter, or frees it.
  void release() {
    std::shared_ptr<Wakeup> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->try_send(boost::system::error_code{});
  }

  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Wakeup>> waiters_;
};

// One conversation's turn: held for a whole pass. `covered_through` is the request-counter
// value up to which every request for the conversation is satisfied; it only grows.
struct IngestSlot {
  IngestTurn turn;
  std::uint64_t covered_through = 0;  // read and written only while `turn` is held
};

// One stored message of another member, as a pass appended it.
struct NewsEntry {
  std::string conversation_id;  // the conversation the pass ran for
  std::string scope_key;        // the message's own conversation (its notification scope)
  std::string message_id;
  std::uint64_t change = 0;
};

struct IngestSlots {
  // Every guarded request takes the next value as its ticket.
  std::atomic<std::uint64_t> request_counter{0};
  // Held only to find or create a slot.
  std::mutex slots_mutex;
  std::map<std::string, std::shared_ptr<IngestSlot>> slots;

  // Held only to append or drain; the reading side's news queue keeps it bounded.
  std::mutex news_mutex;
  std::deque<NewsEntry> news;
  std::uint64_t news_change = 0;

  // Channel id -> the conversation to ingest; emptied when an insert finds it full.
  std::mutex channel_map_mutex;
  std::map<std::string, std::string> channel_conversations;

  // The wait that bounds posts deferred to their own task; empty means a steady timer. A
  // test replaces it so the bound passes without waiting it out. Set before any pass runs.
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> deferred_posts_sleep;
};

inline constexpr std::size_t kChannelMapEntries = 1023;

}  // namespace venlox::core
