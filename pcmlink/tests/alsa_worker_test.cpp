#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "alsa/worker.hpp"

namespace pcmlink {
namespace {

// A pipe whose ends close with the test.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds) if (fd >= 0) ::close(fd);
  }
  void wake() const {
    std::uint64_t one = 1;
    ASSERT_EQ(::write(fds[1], &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }
};

// The pause before another resume try: it ends by itself when nothing comes, and a release's
// wake ends it at once (a wait that missed the wake would hold the test for the whole hour).
TEST(AlsaResumeRetryWait, EndsWhenTheTimeRunsOutWithNothingInThePipe) {
  Pipe pipe;
  EXPECT_FALSE(alsa::wait_for_wake(pipe.fds[0], alsa::kResumeRetryWait));
}

TEST(AlsaResumeRetryWait, AWakeWrittenDuringTheWaitEndsItAndStaysInThePipe) {
  Pipe pipe;
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pipe.wake();
  });
  EXPECT_TRUE(alsa::wait_for_wake(pipe.fds[0], std::chrono::hours(1)));
  releaser.join();
  // The worker's own wait must still see the wake, to read it and stop.
  std::uint64_t value = 0;
  ASSERT_EQ(::fcntl(pipe.fds[0], F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(::read(pipe.fds[0], &value, sizeof value), static_cast<ssize_t>(sizeof value));
  EXPECT_EQ(value, 1u);
}

TEST(AlsaResumeRetryWait, AHungUpPipeEndsIt) {
  Pipe pipe;
  ::close(pipe.fds[1]);
  pipe.fds[1] = -1;
  EXPECT_TRUE(alsa::wait_for_wake(pipe.fds[0], std::chrono::hours(1)));
}

}  // namespace
}  // namespace pcmlink
