/*
 * Takes an advisory file lock that keeps other processes out, and counts the holders inside this
 * one. The first holder opens the file and locks it, further ones only raise depth_, and the last
 * release closes the descriptor, which frees the lock. acquire_state_lock adds waiting on top, by
 * trying again at intervals until a time limit.
 */
#include "venlox/core/state_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <fmt/core.h>

#include "venlox/core/diag.hpp"

namespace venlox::core {

namespace {

constexpr std::string_view kStateLockFile = "state.lock";

}  // namespace

StateLock::TryResult StateLock::try_acquire() { return try_acquire_file(path_); }

StateLock::TryResult StateLock::try_acquire_in(const std::filesystem::path& data_dir) {
  return try_acquire_file(data_dir / kStateLockFile);
}

StateLock::TryResult StateLock::try_acquire_file(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  // While the lock is held a further call only counts up, whatever path it names, so one StateLock
  // belongs to one directory. A second flock through a new descriptor would conflict with the
  // first even within the same process.
  if (depth_ > 0) {
    ++depth_;
    return Guard(this);
  }
  if (file.has_parent_path()) {
    if (auto r = create_private_dir(file.parent_path()); !r) return r.error();
  }
  // Never written: only the advisory lock on it matters. The directory is private, so the
  // file needs no wider mode than the owner's.
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::error_code(errno, std::generic_category());
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Kept apart from other errors because this is the only case where waiting can help.
    if (errno == EWOULDBLOCK) return HeldElsewhere{};
    return std::error_code(errno, std::generic_category());
  }
  // Stored only after flock succeeded; on the failure paths the local descriptor closes itself and
  // depth_ stays 0.
  fd_ = std::move(fd);
  depth_ = 1;
  return Guard(this);
}

int StateLock::holders() {
  std::lock_guard lock(mutex_);
  return depth_;
}

void StateLock::release() {
  std::lock_guard lock(mutex_);
  // With two guards the first release takes depth_ from 2 to 1 and keeps the file locked, and the
  // second closes it. A release at 0 changes nothing.
  if (depth_ > 0) --depth_;
  if (depth_ == 0) fd_.reset();
}

// The steady clock keeps the wait limit unaffected by changes to the system time.
LockWaitClock steady_lock_wait_clock() {
  return LockWaitClock{
      [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::milliseconds pause) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, pause);
        co_await timer.async_wait(asio::use_awaitable);
      },
  };
}

// The lock is only referenced and must outlive the wait.
asio::awaitable<CoreResult<StateLock::Guard>> acquire_state_lock(StateLock& lock, std::filesystem::path data_dir,
                                                                  LockWaitClock clock) {
  const auto deadline = clock.now() + kStateLockWaitLimit;
  bool told = false;
  while (true) {
    auto taken = lock.try_acquire_in(data_dir);
    if (auto* guard = std::get_if<StateLock::Guard>(&taken)) co_return std::move(*guard);
    // An I/O error ends the wait at once instead of being tried again until the limit.
    if (auto* io = std::get_if<std::error_code>(&taken)) {
      co_return std::unexpected(CoreError::message(fmt::format("state lock: {}", io->message())));
    }
    if (!told) {
      diag_logf("[state-lock] another process holds {}; waiting", kStateLockFile);
      told = true;
    }
    // Tested after an attempt, so even a limit of zero tries once, and the lock is tried one last
    // time after the final pause.
    if (clock.now() >= deadline) {
      diag_logf("[state-lock] gave up after {}s", kStateLockWaitLimit.count());
      co_return std::unexpected(CoreError::message("the state lock is held by another process"));
    }
    // Suspends the coroutine instead of blocking its thread, so other work on the executor goes
    // on.
    co_await clock.sleep(kStateLockPoll);
  }
}

}  // namespace venlox::core
