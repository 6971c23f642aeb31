#include "venlox/core/terminal/flow.hpp"

namespace venlox::core::terminal {

void acknowledge_output(TerminalFlow& flow, std::uint64_t bytes) {
  std::uint64_t now = flow.unacked.load();
  while (!flow.unacked.compare_exchange_weak(now, now > bytes ? now - bytes : 0)) {
  }
  std::lock_guard guard(flow.lock);
  flow.wakeup.notify_all();
}

void close_flow(TerminalFlow& flow) {
  flow.closed.store(1);
  std::lock_guard guard(flow.lock);
  flow.wakeup.notify_all();
}

void wait_for_acknowledgements(TerminalFlow& flow) {
  if (flow.unacked.load() <= kFlowPauseAbove) return;
  std::unique_lock guard(flow.lock);
  flow.paused.store(true);
  while (flow.unacked.load() > kFlowResumeAt && flow.closed.load() == 0) {
    flow.wakeup.wait(guard);
    flow.rechecks.fetch_add(1);
  }
  flow.paused.store(false);
}

bool OutputQueue::push(Chunk chunk) {
  std::unique_lock guard(mutex_);
  const auto full = [&] {
    return chunks_.size() >= kOutputQueueChunks || (!chunks_.empty() && bytes_ + chunk.size() > kOutputQueueBytes);
  };
  if (full()) producer_waiting_.store(true);
  changed_.wait(guard, [&] { return !receiver_open_ || !full(); });
  producer_waiting_.store(false);
  if (!receiver_open_) return false;
  bytes_ += chunk.size();
  chunks_.push_back(std::move(chunk));
  if (chunks_.size() > peak_chunks_.load()) peak_chunks_.store(chunks_.size());
  changed_.notify_all();
  return true;
}

std::optional<Chunk> OutputQueue::pop() {
  std::unique_lock guard(mutex_);
  changed_.wait(guard, [&] { return !chunks_.empty() || !sender_open_; });
  if (chunks_.empty()) return std::nullopt;
  Chunk out = std::move(chunks_.front());
  chunks_.pop_front();
  bytes_ -= out.size();
  changed_.notify_all();
  return out;
}

OutputQueue::Taken OutputQueue::try_pop() {
  std::lock_guard guard(mutex_);
  if (chunks_.empty()) return sender_open_ ? Taken(Empty{}) : Taken(Ended{});
  Chunk out = std::move(chunks_.front());
  chunks_.pop_front();
  bytes_ -= out.size();
  changed_.notify_all();
  return out;
}

void OutputQueue::close_sender() {
  std::lock_guard guard(mutex_);
  sender_open_ = false;
  changed_.notify_all();
}

void OutputQueue::close_receiver() {
  std::lock_guard guard(mutex_);
  receiver_open_ = false;
  chunks_.clear();
  bytes_ = 0;
  changed_.notify_all();
}

}  // namespace venlox::core::terminal
