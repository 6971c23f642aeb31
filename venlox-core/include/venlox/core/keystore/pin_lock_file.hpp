#pragma once
// pin.lock in the data directory: the lock that extends the in-process serialisation of
// PIN checks to every process on the same data directory. Held only around reading and
// writing the PIN record, never during the key derivation.
#include <chrono>
#include <filesystem>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"

namespace venlox::core {

inline constexpr std::string_view kPinLockFileName = "pin.lock";
inline constexpr std::chrono::milliseconds kPinLockWait{5000};
inline constexpr std::chrono::milliseconds kPinLockPoll{10};

// An open pin.lock holding the exclusive advisory lock; closing the file ends the lock.
class PinLockFile {
 public:
  PinLockFile() = default;
  explicit PinLockFile(int fd) : fd_(fd) {}
  PinLockFile(PinLockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PinLockFile& operator=(PinLockFile&& other) noexcept;
  PinLockFile(const PinLockFile&) = delete;
  PinLockFile& operator=(const PinLockFile&) = delete;
  ~PinLockFile() { release(); }

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

// Creates the directory (0700) when missing, opens pin.lock (never truncated) and takes the
// lock, polling with asynchronous sleeps until `wait` has passed. Errors: "create <dir>:
// <error>", "open <path>: <error>", "lock <path>: <error>", and "the PIN is being checked
// in another process" when another holder keeps it past the wait.
boost::asio::awaitable<CoreResult<PinLockFile>> acquire_pin_lock_file(boost::asio::any_io_executor executor,
                                                                      std::filesystem::path dir,
                                                                      std::chrono::milliseconds wait = kPinLockWait);

}  // namespace venlox::core
