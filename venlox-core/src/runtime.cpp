#include "venlox/core/runtime.hpp"

#include <algorithm>
#include <exception>

#include "venlox/core/diag.hpp"

namespace venlox::core {

Runtime::Runtime(unsigned workers, unsigned blocking) : work_(io_.get_executor()), blocking_(blocking ? blocking : 1) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::release_at_shutdown(std::weak_ptr<void> owner, std::function<void()> release) {
  std::lock_guard guard(releases_mutex_);
  std::erase_if(releases_, [](const Release& r) { return r.owner.expired(); });
  releases_.push_back({std::move(owner), std::move(release)});
}

void Runtime::release_blocking_waits() {
  std::vector<Release> releases;
  {
    std::lock_guard guard(releases_mutex_);
    releases.swap(releases_);
  }
  for (auto& r : releases)
    if (auto owner = r.owner.lock()) r.release();
}

void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  release_blocking_waits();
  blocking_.stop();
  blocking_.join();
  io_.drop_unfinished();
}

void log_task_failure(std::exception_ptr error) {
  if (!error) return;
  // A failing background task is logged; it never takes the process or its caller down.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    diag_logf("[task] background task ended with an unexpected failure: {}", e.what());
  } catch (...) {
    diag_log("[task] background task ended with an unexpected failure");
  }
}

TaskHandle spawn_task(asio::any_io_executor executor, std::function<asio::awaitable<void>()> task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(std::move(executor), std::move(task), [done](std::exception_ptr error) {
    log_task_failure(error);
    done->store(true, std::memory_order_release);
  });
  return TaskHandle(done);
}

}  // namespace venlox::core
