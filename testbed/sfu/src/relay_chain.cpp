/*
 * Passes on a key frame always, a delta only if it directly follows the last frame sent (8 after
 * 7) and no key frame is wanted; anything else breaks the chain.
 */
#include "venlox/sfu/relay_chain.hpp"

namespace venlox::sfu {

RelayDecision relay_decision(RelayChain& chain, std::uint64_t sequence, bool key_frame, bool key_wanted) {
  if (key_frame || (!key_wanted && chain.last_sent && sequence == *chain.last_sent + 1)) {
    chain.last_sent = sequence;
    chain.held = 0;
    return {.send = true};
  }
  chain.last_sent.reset();
  ++chain.held;
  return {.ask_key_frame = key_wanted || chain.held == 1 || chain.held % kKeyFrameAskEvery == 0};
}

}  // namespace venlox::sfu
