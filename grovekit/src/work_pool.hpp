#pragma once
// The parallel work pool for independent tree work (node key derivation, path
// encryption). One pool lives for the whole process, its threads started once and
// sized by the processors this process may run on (its CPU affinity, not the machine's
// core count); a process limited to one processor runs everything inline on the
// calling thread. The calling thread takes part, and results land in input order, so
// outputs never depend on scheduling.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace grovekit {

class WorkPool {
 public:
  // A pool in which `threads` threads work on a call, the caller included (so
  // threads - 1 helper threads; none for 0 or 1).
  explicit WorkPool(std::size_t threads);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // The process's pool, made on first use.
  static WorkPool& shared();

  // How many threads work on one call, the caller included.
  std::size_t threads() const { return helpers_.size() + 1; }

  // Calls f(i) once for every i in [0, n); returns when all calls are done. A call
  // made while the pool is busy with another (from another thread, or from inside an
  // item) runs inline instead of waiting, so nested and concurrent use cannot deadlock.
  template <class F>
  void run(std::size_t n, F&& f) {
    if (n == 0) return;
    auto call = [](void* ctx, std::size_t i) { (*static_cast<std::remove_reference_t<F>*>(ctx))(i); };
    run_items(n, call, const_cast<void*>(static_cast<const void*>(&f)));
  }

 private:
  struct Job;
  void run_items(std::size_t n, void (*call)(void*, std::size_t), void* ctx);
  void helper_loop();

  int owner_;  // the process that started the helpers
  std::vector<std::thread> helpers_;
  std::mutex submit_;  // held by the one caller whose job the helpers may join
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  Job* job_ = nullptr;
  std::size_t tickets_ = 0;  // helpers still allowed to join the current job
  std::size_t active_ = 0;   // helpers working on the current job
  bool stop_ = false;
};

// The processors this process may run on (at least 1).
std::size_t processors_available();

// Calls f(i) once for every i in [0, n) on the process's pool.
template <class F>
void parallel_for(std::size_t n, F&& f) {
  WorkPool::shared().run(n, std::forward<F>(f));
}

}  // namespace grovekit
