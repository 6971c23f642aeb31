#pragma once
// Whether one subscriber's sender passes a relayed video frame on. A delta frame builds on
// every frame since the last key frame, and frames go missing on the way to a subscriber: its
// sender drops one when a newer frame is already waiting for its encoder (a busy machine) or
// its congestion window is full, and none reach it while it has paused the track. A delta frame
// after such a gap decodes onto the wrong picture without the subscriber noticing anything
// amiss: a smeared picture, or, when the lost frame was the key frame of a new size, the old
// size for good, since no decoder error ever asks for a key frame. So from a gap on, deltas
// are held back and the publisher is asked for a key frame until one passes.
#include <cstdint>
#include <optional>

namespace venlox::sfu {

// While the chain stays broken the publisher is asked again after this many held frames: a
// request, or the key frame it brought, can go missing as well.
inline constexpr std::uint32_t kKeyFrameAskEvery = 15;

struct RelayChain {
  std::optional<std::uint64_t> last_sent;  // the number of the frame last passed on; none while broken
  std::uint32_t held = 0;                  // frames held back since then
};

struct RelayDecision {
  bool send = false;
  bool ask_key_frame = false;
};

// `sequence` numbers a track's frames as the publisher's receiver took them (1, 2, ...);
// `key_wanted`: the sender asks for a key frame with this one (the subscriber asked for one,
// or the sender starts or was reconfigured).
RelayDecision relay_decision(RelayChain& chain, std::uint64_t sequence, bool key_frame, bool key_wanted);

}  // namespace venlox::sfu
