// Path selection for one attempt: hop counts, the guard by attempt number, the peer only in
// the middle and only when parked at the guard, the middle hop by region, and the checks
// that skip a candidate.
#include <gtest/gtest.h>

#include "overlay_documents.hpp"
#include "venlox/engine/overlay/path_selection.hpp"

namespace venlox::engine::overlay {
namespace {

using testing::fake_cert;

relay::PoolRelay path_relay(std::string addr, std::string region = {}) {
  return {.addr = std::move(addr), .region = std::move(region), .parked_at = {}, .cert = fake_cert(1), .is_peer = false};
}
relay::PoolRelay path_peer(std::vector<std::string> parked_at, std::uint8_t cert = 50) {
  std::string addr = parked_at.empty() ? std::string() : parked_at.front();
  return {.addr = std::move(addr), .region = {}, .parked_at = std::move(parked_at), .cert = fake_cert(cert), .is_peer = true};
}

// "guard > middle > exit" by address, "-" for a skipped candidate.
std::string shape(const std::optional<relay::RelayPath>& path) {
  if (!path) return "-";
  std::string out;
  for (const auto& hop : relay::path_hops(*path)) {
    if (!out.empty()) out += " > ";
    out += hop.is_peer ? "peer@" + hop.addr : hop.addr;
  }
  return out;
}

std::string attempt(const std::vector<relay::PoolRelay>& relays, const std::vector<std::size_t>& candidates,
                    const std::vector<std::size_t>& guards, std::size_t budget, std::size_t exit, std::size_t k) {
  return shape(build_attempt_path(PathRequest{.candidates = candidates,
                                              .relays = relays,
                                              .guards = guards,
                                              .hop_budget = budget,
                                              .base_hops = connect_hop_count(candidates, relays, budget),
                                              .exit = exit,
                                              .attempt = k}));
}

TEST(OverlayPath, HopCountByRelaysAndBudget) {
  struct Case {
    std::size_t relays, budget, hops;
  };
  for (const auto& c : std::vector<Case>{{0, 2, 1}, {1, 3, 1}, {2, 2, 1}, {2, 3, 1}, {3, 2, 2}, {3, 3, 2}, {4, 3, 3},
                                         {9, 2, 2}, {9, 3, 3}, {9, 7, 3}}) {
    EXPECT_EQ(path_hop_count(c.relays, c.budget), c.hops) << c.relays << " relays, budget " << c.budget;
  }
}

TEST(OverlayPath, AttemptsTable) {
  const std::vector<relay::PoolRelay> three = {path_relay("a"), path_relay("b"), path_relay("c")};
  const std::vector<relay::PoolRelay> with_peer_at_a = {path_relay("a"), path_relay("b"), path_relay("c"),
                                                        path_peer({"a"})};
  const std::vector<relay::PoolRelay> with_peer_at_c = {path_relay("a"), path_relay("b"), path_relay("c"),
                                                        path_peer({"c"})};
  const std::vector<relay::PoolRelay> regions = {path_relay("g", "A"), path_relay("x", "B"), path_relay("m1", "A"),
                                                 path_relay("m2", "C"), path_peer({"x"})};
  const std::vector<relay::PoolRelay> regionless_first = {path_relay("g", "A"), path_relay("x", "B"),
                                                          path_relay("m0"), path_relay("m2", "C"), path_peer({"x"})};
  const std::vector<relay::PoolRelay> twins = {path_relay("same"), path_relay("same"), path_relay("c")};
  struct Case {
    const char* name;
    const std::vector<relay::PoolRelay>& relays;
    std::vector<std::size_t> candidates, guards;
    std::size_t budget, exit, k;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"two relays: single hop", three, {0, 1}, {}, 2, 1, 0, "b"},
      {"three relays, k 0: first guard", three, {0, 1, 2}, {0, 1}, 2, 2, 0, "a > c"},
      {"three relays, k 1: second guard", three, {0, 1, 2}, {0, 1}, 2, 2, 1, "b > c"},
      {"guard equal to exit: the other", three, {0, 1, 2}, {0, 1}, 2, 0, 0, "b > a"},
      {"only guard is the exit: skipped", three, {0, 1, 2}, {0}, 2, 0, 0, "-"},
      {"no guard: skipped", three, {0, 1, 2}, {}, 2, 2, 0, "-"},
      {"a peer is never the exit", with_peer_at_a, {0, 1, 2, 3}, {0, 1}, 3, 3, 0, "-"},
      {"peer parked at the guard: middle", with_peer_at_a, {0, 1, 2, 3}, {0, 1}, 3, 2, 0, "a > peer@a > c"},
      {"peer parked elsewhere: two hops", with_peer_at_c, {0, 1, 2, 3}, {0, 1}, 3, 1, 0, "a > b"},
      {"middle from an unused region", regions, {0, 1, 2, 3, 4}, {0}, 3, 1, 0, "g > m2 > x"},
      {"region-less ties and comes first", regionless_first, {0, 1, 2, 3, 4}, {0}, 3, 1, 0, "g > m0 > x"},
      {"same address twice: skipped", twins, {0, 1, 2}, {0, 1}, 2, 1, 0, "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(attempt(c.relays, c.candidates, c.guards, c.budget, c.exit, c.k), c.expected) << c.name;
}

TEST(OverlayPath, RefusalsNameTheirReason) {
  const relay::PathHop a = path_relay("a");
  const relay::PathHop b = path_relay("b");
  const relay::PathHop c = path_relay("c");
  const relay::PathHop p1 = path_peer({"a"}, 51);
  const relay::PathHop p2 = path_peer({"a"}, 52);
  EXPECT_EQ(path_refusal(relay::MultiPath{a, {p1, p2}, c}), "relay path carries 2 peer relays; at most one is allowed");
  EXPECT_EQ(path_refusal(relay::MultiPath{a, {b, b}, c}), "relay path of 4 hops exceeds the 3-hop cap");
  EXPECT_EQ(path_refusal(relay::MultiPath{a, {}, a}), "relay path repeats node addr:a");
  EXPECT_EQ(path_refusal(relay::MultiPath{a, {b}, c}), std::nullopt);
  EXPECT_EQ(node_id(p1), "peer:" + api::base64_encode(crypto::hash(crypto::HashAlg::Sha256, fake_cert(51))));
}

TEST(OverlayPath, PeerReachability) {
  EXPECT_TRUE(peer_reachable_via(path_relay("a"), "z"));
  EXPECT_TRUE(peer_reachable_via(path_peer({}), "z"));
  EXPECT_TRUE(peer_reachable_via(path_peer({"x", "z"}), "z"));
  EXPECT_FALSE(peer_reachable_via(path_peer({"x"}), "z"));
  EXPECT_FALSE(hop_from_relay(path_peer({"x"})));
  EXPECT_EQ(hop_from_relay(path_relay("a"))->addr, "a");
}

}  // namespace
}  // namespace venlox::engine::overlay
