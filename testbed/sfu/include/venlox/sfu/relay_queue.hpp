#pragma once
// The frames a subscriber's audio sender holds until its encoder's next frame of silence can
// carry one. The encoder makes one frame per frame relayed, so whatever waits there once waits
// there for good: frames queued before the sender first ran, or a frame that missed its
// encode by half a pair of 10 ms pushes, would hold every later frame back by as much. A
// frame that has waited most of a packet time while a newer one waits behind it is therefore
// dropped; two that came close together (a burst off the network) both go out in turn.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>

#include "venlox/sfu/peer_link.hpp"

namespace venlox::sfu {

using RelayClock = std::chrono::steady_clock;

// Three quarters of Opus's 20 ms packet time.
inline constexpr auto kRelayStaleAfter = std::chrono::milliseconds(15);
// A sender that fell behind keeps the newest quarter second.
inline constexpr std::size_t kRelayQueueFrames = 12;

struct WaitingFrame {
  std::shared_ptr<const RelayedFrame> frame;
  RelayClock::time_point queued;
};

struct RelayQueue {
  std::deque<WaitingFrame> waiting;
  std::size_t dropped = 0;  // stale frames let go, and those pushed out by a full queue
};

void queue_relayed(RelayQueue& queue, std::shared_ptr<const RelayedFrame> frame, RelayClock::time_point now);
// The frame the encoder's frame carries now (none when nothing waits), the stale ones before it
// dropped.
std::shared_ptr<const RelayedFrame> take_relayed(RelayQueue& queue, RelayClock::time_point now);

}  // namespace venlox::sfu
