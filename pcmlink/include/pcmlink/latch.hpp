#pragma once
// A stream's worker threads start before the stream is complete; the Latch holds them back and
// lets them all go at once when it is released or dropped. StreamWake is the stop flag and wake
// event a PulseAudio stream shares with its threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace pcmlink {

// A per-thread park token: an unpark that comes before the park is not lost.
class ParkToken {
 public:
  void park();
  void unpark();

 private:
  std::atomic<bool> token_{false};
};

// What a worker thread waits with: a weak hold on the latch's flag and the thread's own token.
struct LatchWaiter {
  std::weak_ptr<std::atomic<bool>> released;
  std::shared_ptr<ParkToken> park = std::make_shared<ParkToken>();
  bool attached = false;

  // Returns once the latch is released or dropped.
  void wait() const;
};

class Latch {
 public:
  Latch();
  ~Latch();
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // A waiter for a worker thread, taken before the thread starts.
  LatchWaiter waiter() const;
  // Registers a started worker (by its waiter's token) so release and drop can wake it.
  void add_thread(const LatchWaiter& waiter);
  void release();
  bool released() const;

 private:
  std::vector<std::shared_ptr<ParkToken>> threads_;
  std::shared_ptr<std::atomic<bool>> released_;
};

struct StreamWake {
  std::atomic<bool> stop{false};
  std::mutex mutex;
  bool event = false;
  std::condition_variable condition;

  void signal();
  // Waits until the event is set or `limit` has passed since the call, then clears the event.
  void wait_event(std::chrono::nanoseconds limit);
};

}  // namespace pcmlink
