#pragma once
// For the tests of an object that owns a thread: a gate the thread is held at while it works,
// the owner's destruction on a thread of its own (so the test can see it wait for the held
// thread rather than return), and the count of this process's threads by name.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "condition_wait.hpp"
#include "thread_sleep.hpp"

namespace venlox::testing {

// The first thread to pass waits there until the gate opens; later ones pass at once. Every
// passing after `mark_owner_gone` is counted: the owner promised no more.
class HeldGate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    if (owner_gone_) ++after_owner_gone_;
    if (!arrived_) {
      arrived_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    }
    if (owner_gone_) ++after_owner_gone_;
  }
  bool wait_arrived(std::chrono::steady_clock::duration limit = kConditionLimit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return arrived_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void mark_owner_gone() {
    std::lock_guard lock(mutex_);
    owner_gone_ = true;
  }
  int passes_after_owner_gone() {
    std::lock_guard lock(mutex_);
    return after_owner_gone_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool open_ = false;
  bool owner_gone_ = false;
  int after_owner_gone_ = 0;
};

// Runs `destroy` on a thread of its own, then tells the gate the owner is gone.
class OwnerDestruction {
 public:
  OwnerDestruction(std::function<void()> destroy, HeldGate& gate)
      : thread_([this, destroy = std::move(destroy), &gate] {
          tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
          destroy();
          gate.mark_owner_gone();
          returned_.store(true);
        }) {}
  ~OwnerDestruction() { join(); }

  // True once the destruction sleeps unreturned (it waits for the held thread); false when it
  // returned first or did neither within the limit.
  bool waits(std::chrono::steady_clock::duration limit = kConditionLimit) {
    const bool settled =
        wait_until([&] { return returned_.load() || (tid_.load() != 0 && thread_sleeps(tid_.load())); }, limit);
    return settled && !returned_.load();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool returned() const { return returned_.load(); }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

// The threads of this process whose name is exactly `name`.
inline int threads_named(std::string_view name) {
  int count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

}  // namespace venlox::testing
