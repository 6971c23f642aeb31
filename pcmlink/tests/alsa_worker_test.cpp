#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "alsa/worker.hpp"
#include "thread_sleep.hpp"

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

// Longer than any of these waits may take: a wait that missed its wake returns false when it is
// over, and the test fails then instead of holding ctest for the worker's whole pause.
constexpr auto kWakeDeadline = std::chrono::seconds(30);

// The pause before another resume try: it ends by itself when nothing comes, and a release's
// wake ends it at once.
TEST(AlsaResumeRetryWait, EndsWhenTheTimeRunsOutWithNothingInThePipe) {
  Pipe pipe;
  EXPECT_FALSE(alsa::wait_for_wake(pipe.fds[0], alsa::kResumeRetryWait));
}

TEST(AlsaResumeRetryWait, AWakeWrittenDuringTheWaitEndsItAndStaysInThePipe) {
  Pipe pipe;
  std::atomic<pid_t> waiter_tid{0};
  std::atomic<bool> woken{false};
  std::thread waiter([&] {
    waiter_tid = ::gettid();
    woken = alsa::wait_for_wake(pipe.fds[0], kWakeDeadline);
  });
  // The wake is written once the waiter sleeps in its poll, the one place it can sleep.
  EXPECT_TRUE(venlox::testing::wait_until([&] { return waiter_tid != 0; })) << "the waiter never started";
  EXPECT_TRUE(venlox::testing::wait_until_thread_sleeps(waiter_tid, kWakeDeadline)) << "the waiter never slept";
  pipe.wake();
  waiter.join();
  EXPECT_TRUE(woken) << "the wait ran out instead of ending at the wake";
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
  EXPECT_TRUE(alsa::wait_for_wake(pipe.fds[0], kWakeDeadline));
}

}  // namespace
}  // namespace pcmlink

// Which failed transfers end the stream as a lost device, and which leave it to recover.
TEST(AlsaTransferLostDevice, OnlyFailuresNoLaterTransferRecoversFrom) {
  struct Case {
    long result;
    bool lost;
  };
  const Case cases[] = {
      {-EIO, true},     // the PulseAudio plugin once its server is gone
      {-ENODEV, true},  // unplugged
      {-EBADFD, true},  // a PCM left in no usable state
      {-EPIPE, false},  // an overrun or underrun: prepared again
      {-EAGAIN, false}, // nothing to move this turn
      {-ESTRPIPE, false},
      {-EINVAL, false},
      {0, false},
      {480, false},
  };
  for (const auto& c : cases) EXPECT_EQ(pcmlink::alsa::transfer_lost_device(c.result), c.lost) << c.result;
}
