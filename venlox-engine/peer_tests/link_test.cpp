// A link between a tunnel's queues and the node's endpoint, against a stand-in node (a UDP
// socket that answers each datagram) and on a clock the test steps: datagrams carried both
// ways and counted, the silence limit measured from the last datagram, the ends a link can
// have; and the engine's intake, which links only to a running node.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "condition_wait.hpp"
#include "link.hpp"
#include "peer_engine_fixture.hpp"
#include "peer_node.hpp"

namespace venlox::engine::peer {
namespace {

using std::chrono::seconds;
using SteadyTime = std::chrono::steady_clock::time_point;
using venlox::testing::wait_until;

// A clock that moves only when the test says; the deadlines it was asked to wait for.
class SteppedClock {
 public:
  // The returned callbacks hold a pointer to this object, so it has to outlive every link that
  // uses the clock; the fixture joins its pool before the clock is destroyed.
  LinkClock clock() {
    return LinkClock{
        .now = [this] { return now(); },
        .wait_until = [this](SteadyTime deadline, StopSignal& ended) -> asio::awaitable<bool> {
          {
            // Held only for the push: the test thread reads the list meanwhile, and the lock must
            // not be kept across the co_await below.
            std::lock_guard guard(lock_);
            deadlines_.push_back(deadline);
          }
          // Looks at the test's clock between short waits for the end.
          while (now() < deadline) {
            // The 5 ms are real time, so a step made by set() is noticed shortly after, without
            // any notification. True means the end came first.
            if (co_await ended.wait(std::chrono::steady_clock::now() + std::chrono::milliseconds(5))) co_return true;
          }
          // Reached once the stepped time is at or past the deadline, at once if it already was; a
          // stop raised since the last short wait still counts as the end.
          co_return ended.stopped();
        },
    };
  }
  SteadyTime now() const { return SteadyTime(SteadyTime::duration(ticks_.load())); }
  void set(SteadyTime at) { ticks_.store(at.time_since_epoch().count()); }
  std::vector<SteadyTime> deadlines() {
    std::lock_guard guard(lock_);
    return deadlines_;
  }
  static constexpr SteadyTime kStart = SteadyTime(std::chrono::hours(1000));

 private:
  // Kept as a bare tick count so that the test thread can step it while pool threads read it,
  // without a lock.
  std::atomic<SteadyTime::rep> ticks_{kStart.time_since_epoch().count()};
  std::mutex lock_;
  std::vector<SteadyTime> deadlines_;
};

// The node's stand-in: answers every datagram with "re:" and the datagram.
class AnsweringNode {
 public:
  // Port 0 lets the system pick a free port, which address() then reports. The strand keeps the
  // receive loop and the posted close from touching the socket at the same time on a pool of
  // several threads.
  explicit AnsweringNode(asio::thread_pool& pool)
      : socket_(std::make_shared<asio::ip::udp::socket>(asio::make_strand(pool.get_executor()),
                                                        asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0))) {
    asio::co_spawn(socket_->get_executor(), answer(socket_), asio::detached);
  }
  ~AnsweringNode() { close(); }
  // Ends its answering task (the pool it runs on can then be joined).
  void close() {
    // The handler holds its own reference to the socket, as the answering task does, so neither
    // depends on this object still existing.
    asio::post(socket_->get_executor(), [socket = socket_] {
      boost::system::error_code ignored;
      socket->close(ignored);
    });
  }
  asio::ip::udp::endpoint address() const { return socket_->local_endpoint(); }

 private:
  static asio::awaitable<void> answer(std::shared_ptr<asio::ip::udp::socket> socket) {
    std::vector<std::uint8_t> buffer(8192);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [error, n] = co_await socket->async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
      if (error == asio::error::operation_aborted || !socket->is_open()) co_return;
      // Any other receive error costs one round only; the task goes on, because several links in
      // turn may use the same node.
      if (error) continue;
      std::vector<std::uint8_t> reply{'r', 'e', ':'};
      reply.insert(reply.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      (void)co_await socket->async_send_to(asio::buffer(reply), from, asio::as_tuple(asio::use_awaitable));
    }
  }
  std::shared_ptr<asio::ip::udp::socket> socket_;
};

// Each test starts with one live link running on the pool. The test plays the tunnel through the
// two queues, and done_ becomes ready when the link has ended.
class LinkToNode : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the link is spawned, so that the change its start reports is counted as well.
    stats_->on_change = std::make_shared<const std::function<void()>>([this] { ++changes_; });
    done_ = asio::co_spawn(pool_, run_link(node_.address(), outgoing_, incoming_, stats_, clock_.clock(), stop_),
                           asio::use_future);
    ASSERT_TRUE(wait_until([&] { return stats_->active_circuits.load() == 1; }));
  }
  void TearDown() override {
    stop_->stop();
    EXPECT_EQ(done_.wait_for(seconds(30)), std::future_status::ready);
    // The answering task waits in a receive without end; unless the socket is closed first, the
    // join below would never return.
    node_.close();
    pool_.join();
  }
  // One datagram in from the tunnel and the node's answer back out to it.
  std::optional<crypto::Bytes> round_trip(std::string text) {
    // A full or closed queue refuses the datagram, and the caller gets nullopt without any wait
    // for an answer.
    if (!incoming_->try_send(boost::system::error_code{}, crypto::Bytes(text.begin(), text.end()))) return std::nullopt;
    auto answer = asio::co_spawn(
        pool_,
        [this]() -> asio::awaitable<std::optional<crypto::Bytes>> {
          auto [error, datagram] = co_await outgoing_->async_receive(asio::as_tuple(asio::use_awaitable));
          if (error) co_return std::nullopt;
          co_return datagram;
        },
        asio::use_future);
    // Stops the whole test program, not just this test: the receive is still pending and uses the
    // fixture's members.
    if (answer.wait_for(seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer came back";
      std::abort();
    }
    return answer.get();
  }
  bool ended() { return done_.wait_for(seconds(0)) == std::future_status::ready; }

  // Declared first so that it is destroyed last: the node, the queues and the stop signal all use
  // its executor.
  asio::thread_pool pool_{2};
  AnsweringNode node_{pool_};
  SteppedClock clock_;
  std::shared_ptr<RelayStats> stats_ = std::make_shared<RelayStats>();
  SharedQueue outgoing_ = std::make_shared<DatagramQueue>(pool_.get_executor(), kTunnelQueueDepth);
  SharedQueue incoming_ = std::make_shared<DatagramQueue>(pool_.get_executor(), kTunnelQueueDepth);
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>(pool_.get_executor());
  std::atomic<int> changes_{0};
  std::future<void> done_;
};

TEST_F(LinkToNode, CarriesDatagramsBothWaysAndCountsEveryByte) {
  EXPECT_EQ(changes_.load(), 1) << "the link's start re-applies";
  const auto answer = round_trip("hello");
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::string(answer->begin(), answer->end()), "re:hello");
  // 5 bytes of "hello" in and 8 of "re:hello" out. Read as soon as the answer arrives, so a link
  // that counted only after queueing the datagram could fail here.
  EXPECT_EQ(stats_->bytes_forwarded.load(), 5u + 8u);
  const std::string large(4093, 'x');  // its answer is 4,096 bytes: the most a link reads
  const auto big = round_trip(large);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 4096u);
  EXPECT_EQ(stats_->bytes_forwarded.load(), 13u + 4093u + 4096u);
  EXPECT_EQ(stats_->active_circuits.load(), 1u);
}

TEST_F(LinkToNode, SilenceIsMeasuredFromTheLastDatagramAndEndsTheLinkAtFiveMinutes) {
  const auto start = SteppedClock::kStart;
  // The clock may move only after the link has asked for its first deadline; moved earlier, that
  // deadline could be reckoned from the later time.
  ASSERT_TRUE(wait_until([&] { return !clock_.deadlines().empty(); }));
  EXPECT_EQ(clock_.deadlines().front(), start + seconds(300));

  clock_.set(start + seconds(200));
  ASSERT_TRUE(round_trip("still here"));
  // The first deadline passes; the datagram at 200 s moves the next one to 500 s.
  clock_.set(start + seconds(300));
  // The datagram does not cut the first wait short: the link wakes at 300 s, sees traffic at 200 s
  // and waits again, until 200 + 300 = 500 s.
  ASSERT_TRUE(wait_until([&] { return clock_.deadlines().size() >= 2; }));
  EXPECT_EQ(clock_.deadlines().at(1), start + seconds(500));
  EXPECT_FALSE(ended());
  EXPECT_EQ(stats_->active_circuits.load(), 1u);

  // Exactly the deadline is enough, since the clock's wait goes on only while the time is below
  // it.
  clock_.set(start + seconds(500));
  ASSERT_EQ(done_.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(stats_->active_circuits.load(), 0u);
  // One change for the start and one for the end; the datagrams in between report none.
  EXPECT_EQ(changes_.load(), 2) << "its end re-applies too";
  EXPECT_TRUE(wait_until([&] { return !outgoing_->is_open() && !incoming_->is_open(); })) << "the tunnel is let go";
}

TEST_F(LinkToNode, EndsWithItsTunnelOrItsNode) {
  struct Case {
    const char* what;
    std::function<void()> end;
  };
  // Each case on a link of its own: the fixture's, then fresh ones.
  const Case cases[] = {
      {"the tunnel's incoming side closes", [this] { incoming_->close(); }},
      {"the tunnel's outgoing side closes, then the node answers",
       [this] {
         // With the outgoing queue closed, the answer to this one datagram has nowhere to go, and
         // that ends the link.
         outgoing_->close();
         (void)incoming_->try_send(boost::system::error_code{}, crypto::Bytes{'x'});
       }},
      {"the node stops its links", [this] { stop_->stop(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // False for the first case, which uses the link from SetUp. The cases' callbacks read the
    // members when called, so they act on the replacements made here.
    if (ended()) {
      outgoing_ = std::make_shared<DatagramQueue>(pool_.get_executor(), kTunnelQueueDepth);
      incoming_ = std::make_shared<DatagramQueue>(pool_.get_executor(), kTunnelQueueDepth);
      stop_ = std::make_shared<StopSignal>(pool_.get_executor());
      done_ = asio::co_spawn(pool_, run_link(node_.address(), outgoing_, incoming_, stats_, clock_.clock(), stop_),
                             asio::use_future);
      // The previous case left the count at 0, so a 1 can only be the new link.
      ASSERT_TRUE(wait_until([&] { return stats_->active_circuits.load() == 1; }));
    }
    c.end();
    ASSERT_EQ(done_.wait_for(seconds(30)), std::future_status::ready);
    EXPECT_EQ(stats_->active_circuits.load(), 0u);
  }
}

TEST_F(PeerEngineTest, TheIntakeLinksTunnelsToTheRunningNodeOnly) {
  machine({.route = "enp3s0"});
  // The node runs although it is held for want of an inbound path, and that is enough for the
  // intake to link tunnels to it.
  ASSERT_EQ(apply(RelayServingConfig{.enabled = true}).hold, HoldReason::no_inbound_path);
  const auto attach = [&](SharedQueue outgoing, SharedQueue incoming) {
    return asio::co_spawn(runtime_.executor(), attach_tunnel(engine_, outgoing, incoming), asio::use_future).get();
  };
  const auto queue = [&] { return std::make_shared<DatagramQueue>(runtime_.executor(), kTunnelQueueDepth); };
  // Before any event this gives the largest unsigned value, which matches neither the 1 nor the 0
  // waited for below.
  const auto circuits_in_last_event = [&] { return events().empty() ? ~0u : events().back().active_circuits; };

  auto outgoing = queue();
  auto incoming = queue();
  ASSERT_TRUE(attach(outgoing, incoming));
  ASSERT_TRUE(wait_until([&] { return circuits_in_last_event() == 1; })) << "a link's start is told";
  incoming->close();
  ASSERT_TRUE(wait_until([&] { return circuits_in_last_event() == 0; })) << "and so is its end";
  EXPECT_FALSE(outgoing->is_open());

  // A link still running when the node stops ends with it.
  auto lingering_out = queue();
  auto lingering_in = queue();
  ASSERT_TRUE(attach(lingering_out, lingering_in));
  ASSERT_TRUE(wait_until([&] { return engine_->stats->active_circuits.load() == 1; }));
  // The default configuration leaves serving off, so applying it stops the node while this link is
  // still open.
  EXPECT_EQ(apply(RelayServingConfig{}).state, ServingState::off);
  ASSERT_TRUE(wait_until([&] { return engine_->stats->active_circuits.load() == 0; }));
  EXPECT_FALSE(lingering_out->is_open());

  auto refused_out = queue();
  auto refused_in = queue();
  // A refused tunnel is not left open: both its queues are already closed when the intake answers
  // false.
  EXPECT_FALSE(attach(refused_out, refused_in)) << "no node, no link";
  EXPECT_FALSE(refused_out->is_open());
  EXPECT_FALSE(refused_in->is_open());
}

}  // namespace
}  // namespace venlox::engine::peer
