#pragma once
// The shared application state, created once at start-up and handed by reference to
// every command and background task. This holds what the core's own parts need today —
// the database slot, the keystore, the state lock and the task spawner; features add
// their own slots here as they land, each behind its own lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "venlox/core/async_mutex.hpp"
#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/keystore.hpp"
#include "venlox/core/state_lock.hpp"

namespace venlox::core {

// The unlocked account's open database: an asynchronous lock around the optional
// connection, empty while no account is unlocked. Take the lock for every step.
struct DatabaseSlot {
  AsyncMutex mutex;
  std::optional<db::Connection> connection;
};

// A spawned task's handle: whether it has finished. Dropping it does not stop the task.
class TaskHandle {
 public:
  explicit TaskHandle(std::shared_ptr<const std::atomic<bool>> done) : done_(std::move(done)) {}
  bool is_finished() const { return done_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<const std::atomic<bool>> done_;
};

struct AppState {
  AppState(boost::asio::any_io_executor executor, std::shared_ptr<Keystore> keystore,
           std::shared_ptr<StateLock> state_lock);

  // Starts a background task on the runtime and keeps its handle while it runs; finished
  // tasks' handles are let go at the next spawn. A task reports its own failures.
  void spawn(boost::asio::awaitable<void> task);
  // Tasks started through spawn that were running at the last spawn, plus that one.
  std::size_t task_count() const;

  boost::asio::any_io_executor executor;
  std::shared_ptr<Keystore> keystore;
  std::shared_ptr<StateLock> state_lock;
  std::shared_ptr<DatabaseSlot> db = std::make_shared<DatabaseSlot>();
  // Bumped each time a freshly opened connection is installed in the slot.
  std::atomic<std::uint64_t> db_generation{0};

 private:
  std::shared_ptr<std::mutex> tasks_mutex_ = std::make_shared<std::mutex>();
  std::vector<TaskHandle> tasks_;
};

}  // namespace venlox::core
