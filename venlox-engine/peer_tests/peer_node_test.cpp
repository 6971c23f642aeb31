// The peer node as the engine runs it: a relay server on loopback with a certificate of its
// own start, started when the setting and the machine allow and stopped when they no longer
// do; an acknowledged park makes the status "serving", losing the last one takes it back.
#include <gtest/gtest.h>

#include "condition_wait.hpp"
#include "peer_engine_fixture.hpp"
#include "peer_node.hpp"

namespace venlox::engine::peer {
namespace {

TEST(PeerNodeStart, EachStartListensOnLoopbackWithANewCertificateAndStops) {
  core::Runtime runtime(2, 1);
  auto stats = std::make_shared<RelayStats>();
  auto first = start_peer_node(runtime.executor(), stats, relay::new_next_hop_directory(), relay::new_revocation_set(std::nullopt));
  ASSERT_TRUE(first) << first.error();
  auto second = start_peer_node(runtime.executor(), stats, relay::new_next_hop_directory(),
                                relay::new_revocation_set(std::string("AAAA")));
  ASSERT_TRUE(second) << second.error();
  for (const auto& node : {*first, *second}) {
    EXPECT_EQ(node->local_address.address().to_string(), "127.0.0.1");
    EXPECT_NE(node->local_address.port(), 0);
    EXPECT_FALSE(node->certificate_der.empty());
  }
  EXPECT_NE((*first)->certificate_der, (*second)->certificate_der);
  EXPECT_NE((*first)->local_address, (*second)->local_address);
  EXPECT_FALSE((*first)->server->state()->config.extend_enabled) << "no directory key: nothing to vouch for a hop";
  EXPECT_TRUE((*second)->server->state()->config.extend_enabled);
  for (auto& node : {*first, *second}) {
    boost::asio::co_spawn(runtime.executor(), stop_peer_node(node), boost::asio::use_future).get();
    EXPECT_TRUE(node->server->stopped());
  }
}

TEST_F(PeerEngineTest, TheNodeRunsWhileAllowedAndAParkMakesItServing) {
  machine({.route = "enp3s0"});
  const auto waiting = apply(RelayServingConfig{.enabled = true});
  ASSERT_TRUE(engine_->state.node) << "wired and on mains: the node runs";
  EXPECT_EQ(waiting.state, ServingState::waiting);
  EXPECT_EQ(waiting.hold, HoldReason::no_inbound_path);

  const auto parks = [&](std::size_t count) {
    boost::asio::co_spawn(runtime_.executor(),
                          [weak = std::weak_ptr<PeerEngine>(engine_), count]() -> boost::asio::awaitable<void> {
                            on_park_count(weak, count);
                            co_return;
                          },
                          boost::asio::use_future)
        .get();
  };
  const auto last_state = [&] { return last_status(*engine_).value_or(RelayServingStatus{}).state; };
  parks(1);
  ASSERT_TRUE(venlox::testing::wait_until([&] { return last_state() == ServingState::serving; }));
  EXPECT_EQ(events().back().state, ServingState::serving);
  EXPECT_EQ(events().back().hold, std::nullopt);
  parks(0);
  ASSERT_TRUE(venlox::testing::wait_until([&] { return last_state() == ServingState::waiting; }));
  EXPECT_EQ(events().back().hold, HoldReason::no_inbound_path);

  // A modem now: the node stops, and a park reported before then does not outlive it.
  parks(1);
  ASSERT_TRUE(venlox::testing::wait_until([&] { return last_state() == ServingState::serving; }));
  const auto running = engine_->state.node;
  machine({.route = "wwan0"});
  const auto metered = apply(std::nullopt);
  EXPECT_EQ(metered.hold, HoldReason::metered_network);
  EXPECT_FALSE(engine_->state.node);
  EXPECT_FALSE(engine_->reachable.load());
  EXPECT_TRUE(running->server->stopped()) << "the status comes once the node has stopped";

  machine({.route = "enp3s0"});
  const auto again = apply(std::nullopt);
  EXPECT_EQ(again.hold, HoldReason::no_inbound_path) << "a new node starts with no park";
  ASSERT_TRUE(engine_->state.node);
  EXPECT_NE(engine_->state.node->certificate_der, running->certificate_der);
  EXPECT_EQ(apply(RelayServingConfig{}).state, ServingState::off);
  EXPECT_FALSE(engine_->state.node);
}

}  // namespace
}  // namespace venlox::engine::peer
