/*
 * Keeps threads until they are joined, with one mutex over the list. A thread sets its entry's
 * mark once its body is done, and the next start joins and removes the marked entries, so finished
 * threads do not pile up; join_all waits for whatever is left.
 */
#include "venlox/engine/voice/owned_threads.hpp"

#include <algorithm>
#include <system_error>

namespace venlox::engine::voice {

std::expected<void, std::string> OwnedThreads::start(std::function<void()> body) {
  std::vector<Entry> finished;
  std::lock_guard lock(mutex_);
  auto ended_first = std::stable_partition(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.ended->load(); });
  for (auto it = ended_first; it != entries_.end(); ++it) finished.push_back(std::move(*it));
  entries_.erase(ended_first, entries_.end());
  // Marked ones have left their body; joining them waits only for their last instructions.
  for (auto& entry : finished) entry.thread.join();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([body = std::move(body), ended]() mutable {
      body();
      body = nullptr;  // what the body held goes before the mark
      ended->store(true);
    });
    entries_.push_back(Entry{std::move(thread), std::move(ended)});
  } catch (const std::system_error& refused) {
    return std::unexpected(std::string(refused.what()));
  }
  return {};
}

void OwnedThreads::join_all() {
  std::vector<Entry> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(entries_);
  }
  // Joined without the lock, so a body still running can call start or count without a deadlock.
  for (auto& entry : taken) {
    if (entry.thread.joinable()) entry.thread.join();
  }
}

// Includes ended threads that no later start has collected yet.
std::size_t OwnedThreads::count() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace venlox::engine::voice
