/*
 * Runs posted jobs one at a time, in order, on a thread that the first post starts. One mutex
 * guards the queue and the closing mark; destruction drops the waiting jobs but waits for the
 * running one.
 */
#include "venlox/engine/voice/effects/sound_worker.hpp"

#include <pthread.h>

#include <system_error>

#include "venlox/core/diag.hpp"

namespace venlox::engine::voice {

SoundWorker::~SoundWorker() {
  {
    std::lock_guard guard(mutex_);
    closing_ = true;
    jobs_.clear();
  }
  ready_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SoundWorker::post(std::function<void()> job) {
  {
    std::lock_guard guard(mutex_);
    if (closing_) return;
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error& error) {
        // The waiting job is dropped; as no thread was made, the next post tries again.
        jobs_.clear();
        core::diag_logf("[sfx] failed to spawn the sound worker: {}", error.what());
        return;
      }
    }
  }
  ready_.notify_one();
}

void SoundWorker::run() {
  ::pthread_setname_np(::pthread_self(), "venlox-sfx-work");
  std::unique_lock lock(mutex_);
  while (true) {
    ready_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
    if (closing_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // Unlocked while the job runs, so that posting never waits for a job to end.
    lock.unlock();
    job();
    job = nullptr;  // what the job held goes before the next one is waited for
    lock.lock();
  }
}

}  // namespace venlox::engine::voice
