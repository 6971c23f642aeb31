#include "venlox/core/state.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "venlox/core/diag.hpp"

namespace venlox::core {

AppState::AppState(boost::asio::any_io_executor ex, std::shared_ptr<Keystore> ks, std::shared_ptr<StateLock> lock)
    : executor(std::move(ex)), keystore(std::move(ks)), state_lock(std::move(lock)) {}

void AppState::spawn(boost::asio::awaitable<void> task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  boost::asio::co_spawn(executor, std::move(task), [done](std::exception_ptr e) {
    // A task is expected to log its own failures; an escaped exception ends only it.
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        diag_log(std::string("[task] background task ended by an exception: ") + ex.what());
      } catch (...) {
        diag_log("[task] background task ended by an exception");
      }
    }
    done->store(true, std::memory_order_release);
  });
  std::lock_guard lk(*tasks_mutex_);
  std::erase_if(tasks_, [](const TaskHandle& h) { return h.is_finished(); });
  tasks_.emplace_back(done);
}

std::size_t AppState::task_count() const {
  std::lock_guard lk(*tasks_mutex_);
  return tasks_.size();
}

}  // namespace venlox::core
