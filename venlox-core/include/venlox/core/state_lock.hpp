#pragma once
// The cross-process state lock: an advisory lock on the file state.lock of the state's
// data directory. Re-entrant within the process: while this process holds it, every
// further acquisition succeeds at once and the file stays locked until the last release.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

#include "venlox/core/error.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/runtime.hpp"

namespace venlox::core {

class StateLock {
 public:
  explicit StateLock(std::filesystem::path lock_path) : path_(std::move(lock_path)) {}
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  // Proof of holding the lock; releases one level of it on drop.
  class Guard {
   public:
    explicit Guard(StateLock* lock) : lock_(lock) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_ != nullptr) lock_->release();
    }

   private:
    StateLock* lock_;
  };
  struct HeldElsewhere {};
  using TryResult = std::variant<Guard, HeldElsewhere, std::error_code>;

  // Takes the lock without waiting.
  TryResult try_acquire();
  // The same on the file state.lock of `data_dir` (the directory is created, mode 0700, when
  // missing). While this process holds the lock, it is shared whatever the directory.
  TryResult try_acquire_in(const std::filesystem::path& data_dir);
  const std::filesystem::path& path() const { return path_; }
  // How many guards of this process are alive (0 while the file is closed).
  int holders();

 private:
  TryResult try_acquire_file(const std::filesystem::path& file);
  void release();

  std::filesystem::path path_;
  std::mutex mutex_;
  UniqueFd fd_;
  int depth_ = 0;
};

inline constexpr std::chrono::seconds kStateLockWaitLimit{45};
inline constexpr std::chrono::milliseconds kStateLockPoll{25};

// The time source of a wait for the state lock: the monotonic clock and an asynchronous
// sleep. Tests give a clock that moves on without waiting.
struct LockWaitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};
LockWaitClock steady_lock_wait_clock();

// Takes the state lock of `data_dir`, polling every 25 ms while another process holds it,
// for at most 45 s. Logs the wait once; fails with "state lock: {}" on an I/O error and
// with "the state lock is held by another process" when the time is up.
asio::awaitable<CoreResult<StateLock::Guard>> acquire_state_lock(StateLock& lock, std::filesystem::path data_dir,
                                                                  LockWaitClock clock = steady_lock_wait_clock());

}  // namespace venlox::core
