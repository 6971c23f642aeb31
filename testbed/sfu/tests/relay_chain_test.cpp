// Which relayed video frames one subscriber's sender passes on, and when it asks the publisher
// for a key frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "venlox/sfu/relay_chain.hpp"

namespace venlox::sfu {
namespace {

struct ChainFrame {
  std::uint64_t sequence;
  bool key = false;
  bool wanted = false;  // the sender asks for a key frame with it
};
ChainFrame key_frame(std::uint64_t n) { return {n, true}; }
ChainFrame delta(std::uint64_t n) { return {n}; }
ChainFrame wanted_delta(std::uint64_t n) { return {n, false, true}; }

TEST(sfu_relay_chain, PassesOnlyFramesTheSubscriberCanDecodeAndAsksForAKeyFrameAtAGap) {
  struct Case {
    std::string name;
    std::vector<ChainFrame> reaching_the_encoder;  // the frames the sender did not drop
    std::vector<std::uint64_t> sent;
    std::vector<std::uint64_t> asked_with;
  };
  const Case cases[] = {
      {"an unbroken run passes whole", {key_frame(1), delta(2), delta(3), delta(4)}, {1, 2, 3, 4}, {}},
      {"a start on delta frames waits for the key frame it asks for",
       {wanted_delta(5), delta(6), key_frame(7), delta(8)}, {7, 8}, {5}},
      {"the key frame of a new size dropped before the encoder: no delta of the new size goes out",
       {key_frame(1), delta(2), delta(4), delta(5), key_frame(6), delta(7)}, {1, 2, 6, 7}, {4}},
      {"a dropped delta breaks the chain as well", {key_frame(1), delta(2), delta(4), delta(5), delta(6)}, {1, 2}, {4}},
      {"a track paused for a while resumes at its next key frame",
       {key_frame(1), delta(2), delta(40), delta(41), key_frame(42), delta(43)}, {1, 2, 42, 43}, {40}},
      {"the subscriber asks for a key frame: deltas wait for it",
       {key_frame(1), delta(2), wanted_delta(3), delta(4), key_frame(5), delta(6)}, {1, 2, 5, 6}, {3}},
      {"a key frame that comes without a gap passes", {key_frame(1), key_frame(2), delta(3)}, {1, 2, 3}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayChain chain;
    std::vector<std::uint64_t> sent, asked;
    for (const auto& frame : c.reaching_the_encoder) {
      const auto decision = relay_decision(chain, frame.sequence, frame.key, frame.wanted);
      if (decision.send) sent.push_back(frame.sequence);
      if (decision.ask_key_frame) asked.push_back(frame.sequence);
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(asked, c.asked_with);
  }
}

// The request, or the key frame it brought, can go missing too: a chain that stays broken
// asks again.
TEST(sfu_relay_chain, AsksAgainWhileNoKeyFrameComes) {
  RelayChain chain;
  ASSERT_TRUE(relay_decision(chain, 1, true, false).send);
  std::vector<std::uint64_t> asked;
  for (std::uint64_t n = 3; n < 3 + 2 * kKeyFrameAskEvery; ++n) {
    const auto decision = relay_decision(chain, n, false, false);
    EXPECT_FALSE(decision.send) << n;
    if (decision.ask_key_frame) asked.push_back(n);
  }
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{3, 3 + kKeyFrameAskEvery - 1, 3 + 2 * kKeyFrameAskEvery - 1}));
  EXPECT_TRUE(relay_decision(chain, 100, true, false).send);
  EXPECT_TRUE(relay_decision(chain, 101, false, false).send);
}

}  // namespace
}  // namespace venlox::sfu
