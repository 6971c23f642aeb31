#pragma once
// One thread that runs the sound commands' work in the order it was handed over. The commands
// run on the window's main thread and must answer at once: the first sound may wait seconds for
// the sound server and the device, which would freeze the window. Handing the work here keeps
// the answer immediate and keeps a start followed by a stop in that order.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace venlox::engine::voice {

class SoundWorker {
 public:
  SoundWorker() = default;
  SoundWorker(const SoundWorker&) = delete;
  SoundWorker& operator=(const SoundWorker&) = delete;
  // Work not yet started is dropped; the job running is waited for.
  ~SoundWorker();

  // Never waits for the work; the thread starts with the first job.
  void post(std::function<void()> job);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace venlox::engine::voice
