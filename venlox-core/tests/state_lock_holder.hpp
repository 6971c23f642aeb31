#pragma once
// Another process that holds a data directory's state.lock, and a clock for waits on it
// that moves on without waiting.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "venlox/core/state_lock.hpp"

namespace dbtest {

// Another process holding the lock file of `dir` until it reads a byte on its pipe (or is
// killed). Only plain system calls run in the child.
class OtherProcess {
 public:
  explicit OtherProcess(const std::filesystem::path& dir) {
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    const std::string file = (dir / "state.lock").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      const char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 1 : 0;
      (void)!::write(ready[1], &ok, 1);
      char byte;
      (void)!::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 1) << "the other process could not lock " << file;
    ::close(ready[0]);
  }
  ~OtherProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(release_fd_);
  }
  // Lets go of the lock and ends.
  void release() {
    const char byte = 1;
    (void)!::write(release_fd_, &byte, 1);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;  // reaped: its number may belong to another process now
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

// A clock that only moves when the waiter sleeps, by exactly the time it asked for.
inline venlox::core::LockWaitClock virtual_clock(std::shared_ptr<std::chrono::steady_clock::time_point> now) {
  return venlox::core::LockWaitClock{
      [now] { return *now; },
      [now](std::chrono::milliseconds pause) -> boost::asio::awaitable<void> {
        *now += pause;
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      }};
}

}  // namespace dbtest
