// The park task against a relay server in the test process, its waits on a clock the test
// keeps: a relay that refuses every park (the certificate is already parked there) sees
// attempts 1 s, then at most 2 s, 4 s ... 60 s apart; an acknowledged park counts, and its
// loss brings the next attempt after exactly a second; on the real clock each wait between
// attempts lasts its delay. And one tunnel on a QUIC connection:
// datagrams up to the tunnel ceiling carried both ways, one byte more ending the tunnel.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "circuit_relays.hpp"
#include "condition_wait.hpp"
#include "park.hpp"
#include "park_peer.hpp"

namespace venlox::engine::peer {
namespace {

namespace rt = relay::testing;
using std::chrono::milliseconds;
using std::chrono::seconds;
using venlox::testing::wait_until;

// The waits a park task asked for; after `run_free` of them it waits for its stop only.
struct RecordedWaits {
  std::mutex lock;
  std::vector<milliseconds> waits;
  std::size_t run_free = 0;
  std::vector<milliseconds> taken() {
    std::lock_guard guard(lock);
    return waits;
  }
};

ParkTiming recorded_timing(std::shared_ptr<RecordedWaits> record, std::function<std::uint64_t(std::uint64_t)> draw) {
  ParkTiming timing;
  timing.wait = [record](milliseconds delay, StopSignal& stop) -> asio::awaitable<void> {
    std::size_t count = 0;
    {
      std::lock_guard guard(record->lock);
      record->waits.push_back(delay);
      count = record->waits.size();
    }
    if (count >= record->run_free) (void)co_await stop.wait(std::nullopt);
  };
  timing.uniform = std::move(draw);
  return timing;
}

class ParkAtRelay : public ::testing::Test {
 protected:
  relay::RelayServer& relay() {
    if (!server_) server_ = &world_.start(relay::RelayServerConfig{});
    return *server_;
  }
  ParkTarget target() {
    const auto address = relay().local_endpoint();
    return ParkTarget{world_.identity_of(0).certificate_der, address};
  }
  std::shared_ptr<ParkContext> context(crypto::Bytes leaf) {
    auto context = std::make_shared<ParkContext>();
    context->relay_leaf = std::move(leaf);
    context->identity = rt::make_relay_identity(71);
    context->on_park_count = [this](std::size_t count) {
      std::lock_guard guard(counts_lock_);
      counts_.push_back(count);
    };
    return context;
  }
  std::vector<std::size_t> counts() {
    std::lock_guard guard(counts_lock_);
    return counts_;
  }
  std::uint64_t refusals(std::uint8_t code) { return relay().state()->stats.refusals[code].load(); }
  // Runs a park task until `stop` is given; the returned future is ready once it has ended.
  std::future<void> park(std::shared_ptr<ParkContext> context, std::shared_ptr<StopSignal> stop, ParkTiming timing) {
    return asio::co_spawn(world_.pool(), run_park(target(), std::move(context), std::move(stop), std::move(timing)),
                          asio::use_future);
  }

  rt::RelayWorld world_;
  relay::RelayServer* server_ = nullptr;
  std::mutex counts_lock_;
  std::vector<std::size_t> counts_;
};

TEST_F(ParkAtRelay, ARelayRefusingEveryParkSeesAttemptsSpreadTowardsAMinute) {
  // The leaf is parked already, over a connection the test keeps open: every park of the task
  // is refused with code 4 until that connection goes.
  const auto leaf = rt::make_test_identity().certificate_der;
  auto& holder = world_.client();
  const auto relay_address = relay().local_endpoint();
  auto held = world_.run(rt::park_at(holder, relay_address, world_.identity_of(0).certificate_der, leaf));
  ASSERT_EQ(held.code, 0);

  struct Case {
    const char* draw_name;
    std::function<std::uint64_t(std::uint64_t)> draw;
    std::vector<milliseconds> exactly;  // empty: only the bounds below
  };
  const std::vector<Case> cases = {
      {"the longest draw", [](std::uint64_t bound) { return bound; },
       {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(32), seconds(60), seconds(60), seconds(60)}},
      {"the shortest draw", [](std::uint64_t) { return std::uint64_t{0}; }, std::vector<milliseconds>(9, seconds(1))},
      {"the random source", real_park_timing().uniform, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.draw_name);
    const auto refused_before = refusals(4);
    auto record = std::make_shared<RecordedWaits>();
    record->run_free = 9;
    auto stop = std::make_shared<StopSignal>(world_.pool().get_executor());
    auto running = park(context(leaf), stop, recorded_timing(record, c.draw));
    ASSERT_TRUE(wait_until([&] { return record->taken().size() >= 9; }));
    const auto waits = record->taken();
    EXPECT_TRUE(wait_until([&] { return refusals(4) - refused_before >= 9; })) << "each attempt a refusal with code 4";
    EXPECT_EQ(refusals(4) - refused_before, 9u) << "no attempt without its wait";
    if (!c.exactly.empty()) { EXPECT_EQ(waits, c.exactly); }
    ASSERT_EQ(waits.front(), seconds(1)) << "the first failure waits exactly a second";
    for (std::size_t i = 1; i < waits.size(); ++i) {
      const auto ceiling = std::min<milliseconds>(seconds(1LL << i), seconds(60));
      EXPECT_GE(waits[i], seconds(1)) << "wait " << i;
      EXPECT_LE(waits[i], ceiling) << "wait " << i;
    }
    stop->stop();
    ASSERT_EQ(running.wait_for(seconds(30)), std::future_status::ready);
  }
  EXPECT_TRUE(counts().empty()) << "no refused park counts";
}

TEST_F(ParkAtRelay, AnAcknowledgedParkCountsAndItsLossIsTriedAgainAfterASecond) {
  auto record = std::make_shared<RecordedWaits>();
  record->run_free = 1;
  auto stop = std::make_shared<StopSignal>(world_.pool().get_executor());
  auto context = this->context(rt::make_test_identity().certificate_der);
  auto running = park(context, stop, recorded_timing(record, [](std::uint64_t bound) { return bound; }));
  ASSERT_TRUE(wait_until([&] { return counts() == std::vector<std::size_t>{1}; }));
  EXPECT_EQ(relay::parked_count(*relay().state()->parks), 1u);
  EXPECT_EQ(context->active_parks->load(), 1u);

  // The relay goes away: the park is lost, which is no failure.
  relay().stop();
  ASSERT_TRUE(wait_until([&] { return counts() == std::vector<std::size_t>{1, 0}; }, seconds(60)));
  ASSERT_TRUE(wait_until([&] { return !record->taken().empty(); }));
  EXPECT_EQ(record->taken().front(), seconds(1));
  EXPECT_EQ(context->active_parks->load(), 0u);
  stop->stop();
  ASSERT_EQ(running.wait_for(seconds(30)), std::future_status::ready);
}

TEST_F(ParkAtRelay, AStopEndsAParkedTaskAndItsPark) {
  auto record = std::make_shared<RecordedWaits>();
  record->run_free = 100;
  auto stop = std::make_shared<StopSignal>(world_.pool().get_executor());
  auto running = park(context(rt::make_test_identity().certificate_der), stop,
                      recorded_timing(record, [](std::uint64_t bound) { return bound; }));
  ASSERT_TRUE(wait_until([&] { return counts() == std::vector<std::size_t>{1}; }));
  stop->stop();
  ASSERT_EQ(running.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(counts(), (std::vector<std::size_t>{1, 0}));
  EXPECT_TRUE(record->taken().empty()) << "a stopped task waits no more";
  EXPECT_TRUE(wait_until([&] { return relay::parked_count(*relay().state()->parks) == 0; }));
}

// The waits the park task takes on the real clock, between attempts: each of a run lasts its
// whole delay (a wait that had reached its deadline once used to end every later one at once,
// so a relay that refused or was gone saw hundreds of attempts a second), and a stop ends the
// one under way, and any after it at once.
TEST(ParkWaitsOnTheRealClock, EachWaitOfARunLastsItsDelayAndAStopEndsTheOneUnderWay) {
  asio::thread_pool pool(2);
  auto stop = std::make_shared<StopSignal>(pool.get_executor());
  const ParkTiming timing = real_park_timing();
  auto run_of_waits = [&]() -> asio::awaitable<std::vector<bool>> {
    std::vector<bool> lasted;
    for (const auto delay : {milliseconds(20), milliseconds(50), milliseconds(1), milliseconds(20)}) {
      const auto until = std::chrono::steady_clock::now() + delay;
      co_await timing.wait(delay, *stop);
      lasted.push_back(std::chrono::steady_clock::now() >= until);
    }
    co_return lasted;
  };
  auto run = asio::co_spawn(pool, run_of_waits(), asio::use_future);
  ASSERT_EQ(run.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(run.get(), (std::vector<bool>{true, true, true, true})) << "a wait of the run ended before its delay";

  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  auto under_way = asio::co_spawn(pool, stop->wait(far), asio::use_future);
  stop->stop();
  ASSERT_EQ(under_way.wait_for(seconds(30)), std::future_status::ready) << "the stop did not end the wait";
  EXPECT_TRUE(under_way.get());
  auto after = asio::co_spawn(pool, stop->wait(far), asio::use_future);
  ASSERT_EQ(after.wait_for(seconds(30)), std::future_status::ready) << "a wait after the stop went on";
  EXPECT_TRUE(after.get());
  pool.join();
}

// ---- one tunnel ----

class TunnelOnAConnection : public ::testing::Test {
 protected:
  // The taker lets go, as a link does when it ends: the tunnel's task ends with it.
  void TearDown() override {
    std::lock_guard guard(lock_);
    if (outgoing_) outgoing_->close();
    if (incoming_) incoming_->close();
  }
  // The test's "relay" opens a stream on its connection to the peer and writes `first`; the
  // peer serves it as a tunnel whose intake the test plays.
  void open(bool take) {
    take_ = take;
    context_->intake = [this](SharedQueue outgoing, SharedQueue incoming) -> asio::awaitable<bool> {
      {
        std::lock_guard guard(lock_);
        outgoing_ = outgoing;
        incoming_ = incoming;
      }
      co_return take_;
    };
    auto peer_side = pair_.run(pair_.connect());
    ASSERT_TRUE(peer_side) << peer_side.error();
    peer_connection_ = *peer_side;
    auto relay_side = pair_.run(pair_.server().accept());
    ASSERT_TRUE(relay_side) << relay_side.error();
    relay_connection_ = *relay_side;
    ASSERT_TRUE(pair_.run(relay_connection_->handshake()));
    auto stream = pair_.run(relay_connection_->open_stream());
    ASSERT_TRUE(stream);
    relay_stream_ = *stream;
    // A stream shows itself to the other side with its first bytes.
    ASSERT_TRUE(pair_.run(relay::write_tunnel_frame(*relay_stream_, rt::pattern(4096, 1))));
    auto tunnel = pair_.run(peer_connection_->accept_stream());
    ASSERT_TRUE(tunnel);
    asio::co_spawn(pair_.pool(), serve_tunnel(*tunnel, context_), asio::detached);
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard guard(lock_);
      return incoming_ != nullptr;
    }));
  }
  // The next datagram the intake may take, or none once the queue has closed.
  std::optional<crypto::Bytes> take_incoming() {
    return pair_.run([this]() -> asio::awaitable<std::optional<crypto::Bytes>> {
      auto [error, datagram] = co_await incoming_->async_receive(asio::as_tuple(asio::use_awaitable));
      if (error) co_return std::nullopt;
      co_return datagram;
    }());
  }
  void give_outgoing(crypto::Bytes datagram) {
    pair_.run([this, d = std::move(datagram)]() mutable -> asio::awaitable<void> {
      auto sending = outgoing_->async_send(boost::system::error_code{}, std::move(d), asio::use_awaitable);
      co_await std::move(sending);
    }());
  }
  // The next frame the relay reads: its datagram, "end" at the tunnel's end, "error" else.
  std::variant<crypto::Bytes, std::string> relay_reads() {
    return pair_.run([this]() -> asio::awaitable<std::variant<crypto::Bytes, std::string>> {
      auto frame = co_await relay::read_tunnel_frame(*relay_stream_);
      if (!frame) co_return std::string("error");
      if (!*frame) co_return std::string("end");
      co_return std::move(**frame);
    }());
  }

  rt::QuicPair pair_;
  std::shared_ptr<ParkContext> context_ = std::make_shared<ParkContext>();
  bool take_ = true;
  std::mutex lock_;
  SharedQueue outgoing_;
  SharedQueue incoming_;
  std::shared_ptr<core::net::quic::QuicConnection> peer_connection_;
  std::shared_ptr<core::net::quic::QuicConnection> relay_connection_;
  std::shared_ptr<core::net::quic::QuicStream> relay_stream_;
};

TEST_F(TunnelOnAConnection, DatagramsUpToTheCeilingAreCarriedAndOneByteMoreEndsTheTunnel) {
  open(true);
  EXPECT_EQ(take_incoming(), rt::pattern(4096, 1)) << "a frame of the ceiling's size arrives whole";
  give_outgoing(rt::pattern(4096, 2));
  EXPECT_EQ(relay_reads(), (std::variant<crypto::Bytes, std::string>(rt::pattern(4096, 2))));
  give_outgoing(rt::pattern(1, 3));
  EXPECT_EQ(relay_reads(), (std::variant<crypto::Bytes, std::string>(rt::pattern(1, 3))));

  give_outgoing(rt::pattern(4097, 4));
  const auto after = relay_reads();
  EXPECT_TRUE(std::holds_alternative<std::string>(after)) << "the over-long datagram was carried";
  EXPECT_FALSE(take_incoming()) << "the tunnel's incoming side ended with it";
  EXPECT_TRUE(wait_until([&] { return !outgoing_->is_open(); })) << "the taker sees the tunnel end";
}

TEST_F(TunnelOnAConnection, AFrameAnnouncingMoreThanTheCeilingEndsTheIncomingSide) {
  open(true);
  ASSERT_TRUE(take_incoming());
  // The length 4,097 and as many bytes: the pump refuses the frame before reading it.
  crypto::Bytes frame{0x10, 0x01};
  const auto body = rt::pattern(4097, 5);
  frame.insert(frame.end(), body.begin(), body.end());
  pair_.run(rt::send_bytes(*relay_stream_, frame));
  EXPECT_FALSE(take_incoming()) << "nothing past the over-long frame reaches the taker";
}

TEST_F(TunnelOnAConnection, ARefusedTunnelEndsWithoutCarryingAnything) {
  open(false);
  EXPECT_FALSE(incoming_->is_open());
  EXPECT_FALSE(outgoing_->is_open());
  const auto after = relay_reads();
  EXPECT_TRUE(std::holds_alternative<std::string>(after)) << "the relay sees the tunnel end";
}

}  // namespace
}  // namespace venlox::engine::peer
