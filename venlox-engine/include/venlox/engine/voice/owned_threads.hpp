#pragma once
// The threads an object starts for its own work and must see end before it goes: every one is
// kept with a mark it sets as it ends. A start first joins the ones already marked, so a long
// run keeps no finished thread unjoined; the owner joins the rest when it goes, once it has
// asked them to end (each owner knows how: a stop flag, a released link).
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace venlox::engine::voice {

class OwnedThreads {
 public:
  OwnedThreads() = default;
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;
  ~OwnedThreads() { join_all(); }

  // Runs `body` on a new thread; the error is the system's text.
  std::expected<void, std::string> start(std::function<void()> body);
  // Waits for every thread started so far. Never call it from one of them.
  void join_all();
  // Threads started and not yet joined.
  std::size_t count();

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace venlox::engine::voice
