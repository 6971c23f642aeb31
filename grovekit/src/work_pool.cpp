#include "work_pool.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace grovekit {

namespace {
// More helpers than this only add wake-up cost to the small batches a commit makes.
constexpr std::size_t kMaxThreads = 8;
}  // namespace

struct WorkPool::Job {
  void (*call)(void*, std::size_t);
  void* ctx;
  std::size_t n;
  std::atomic<std::size_t> next{0};

  void work() {
    for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) call(ctx, i);
  }
};

std::size_t processors_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

WorkPool::WorkPool(std::size_t threads) : owner_(getpid()) {
  for (std::size_t i = 1; i < threads; ++i) helpers_.emplace_back([this] { helper_loop(); });
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : helpers_) t.join();
}

WorkPool& WorkPool::shared() {
  // Never destroyed: a thread still committing while the process exits must not find the
  // pool's mutex gone; the idle helpers end with the process.
  static WorkPool* const pool = new WorkPool(std::min(processors_available(), kMaxThreads));
  return *pool;
}

void WorkPool::run_items(std::size_t n, void (*call)(void*, std::size_t), void* ctx) {
  Job job{call, ctx, n};
  // A forked child has the pool without its threads (and perhaps with a lock some helper
  // held at the fork): it works alone and touches none of the pool's state.
  if (helpers_.empty() || n == 1 || getpid() != owner_) {
    job.work();
    return;
  }
  std::unique_lock submit(submit_, std::try_to_lock);
  if (!submit.owns_lock()) {
    job.work();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    job_ = &job;
    tickets_ = std::min(helpers_.size(), n - 1);
  }
  wake_.notify_all();
  job.work();
  // Helpers that have not joined yet are turned away; the job lives until those that
  // did have left it.
  std::unique_lock lock(mutex_);
  tickets_ = 0;
  job_ = nullptr;
  finished_.wait(lock, [&] { return active_ == 0; });
}

void WorkPool::helper_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || (job_ != nullptr && tickets_ > 0); });
    if (stop_) return;
    --tickets_;
    ++active_;
    Job* job = job_;
    lock.unlock();
    job->work();
    lock.lock();
    if (--active_ == 0) finished_.notify_all();
  }
}

}  // namespace grovekit
