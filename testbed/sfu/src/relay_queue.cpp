/*
 * Keeps a short queue of frames in arrival order, giving up the oldest when it is full or stale,
 * and counts each one given up.
 */
#include "venlox/sfu/relay_queue.hpp"

namespace venlox::sfu {

void queue_relayed(RelayQueue& queue, std::shared_ptr<const RelayedFrame> frame, RelayClock::time_point now) {
  if (queue.waiting.size() >= kRelayQueueFrames) {
    queue.waiting.pop_front();
    ++queue.dropped;
  }
  queue.waiting.push_back(WaitingFrame{std::move(frame), now});
}

std::shared_ptr<const RelayedFrame> take_relayed(RelayQueue& queue, RelayClock::time_point now) {
  // The size test spares the last frame: three stale frames waiting leave one, which is taken
  // however old it is.
  while (queue.waiting.size() > 1 && now - queue.waiting.front().queued >= kRelayStaleAfter) {
    queue.waiting.pop_front();
    ++queue.dropped;
  }
  if (queue.waiting.empty()) return nullptr;
  auto taken = std::move(queue.waiting.front().frame);
  queue.waiting.pop_front();
  return taken;
}

}  // namespace venlox::sfu
