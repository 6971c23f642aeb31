#pragma once
// The cross-process state lock: an advisory lock on the file state.lock of the state's
// data directory. Re-entrant within the process: while this process holds it, every
// further acquisition succeeds at once and the file stays locked until the last release.
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

#include "venlox/core/files.hpp"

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
  const std::filesystem::path& path() const { return path_; }

 private:
  void release();

  std::filesystem::path path_;
  std::mutex mutex_;
  UniqueFd fd_;
  int depth_ = 0;
};

}  // namespace venlox::core
