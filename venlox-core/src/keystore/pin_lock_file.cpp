/*
 * Holds one exclusive flock on a file in the given folder, so that one holder at a time gets past
 * acquire_pin_lock_file. The acquiring coroutine prepares the folder, opens the file and polls for
 * the lock until a deadline. The PinLockFile it returns owns the descriptor, and the lock lasts
 * until that object releases it.
 */
#include "venlox/core/keystore/pin_lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

namespace venlox::core {

PinLockFile& PinLockFile::operator=(PinLockFile&& other) noexcept {
  // Without this test, self-assignment would close the very descriptor being kept.
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void PinLockFile::release() {
  // Closing the descriptor drops the flock; the -1 below turns a repeated release into a no-op.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

CoreError lock_error(std::string text) { return CoreError::message(std::move(text)); }

// 0 when taken, EWOULDBLOCK when another holder has it, another errno on failure.
int try_flock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

boost::asio::awaitable<CoreResult<PinLockFile>> acquire_pin_lock_file(boost::asio::any_io_executor executor,
                                                                      std::filesystem::path dir,
                                                                      std::chrono::milliseconds wait) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  }
  if (ec) co_return std::unexpected(lock_error(fmt::format("create {}: {}", dir.string(), io_error_text(ec))));
  const std::filesystem::path path = dir / kPinLockFileName;
  // Close-on-exec keeps a spawned program from inheriting the descriptor and with it the lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) co_return std::unexpected(lock_error(fmt::format("open {}: {}", path.string(), io_error_text(errno))));
  PinLockFile file(fd);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  boost::asio::steady_timer timer(executor);
  for (;;) {
    const int failure = try_flock(fd);
    if (failure == 0) co_return std::move(file);
    if (failure != EWOULDBLOCK) {
      co_return std::unexpected(lock_error(fmt::format("lock {}: {}", path.string(), io_error_text(failure))));
    }
    // Checked after the attempt, so a wait of 0 still tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return std::unexpected(lock_error("the PIN is being checked in another process"));
    }
    timer.expires_after(kPinLockPoll);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace venlox::core
