#pragma once
// Parking the peer node at one relay and bridging the tunnels that relay opens: a QUIC
// connection kept open (keep-alive 15 s, idle 60 s), a hello and a park request carrying the
// node's certificate, then every stream the relay opens is one remote dialler whose datagrams
// go through two bounded queues to whoever took the tunnel (the node's link). A park that
// ends or fails is tried again after the park schedule's wait, for as long as the task runs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "park_schedule.hpp"
#include "venlox/core/net/quic/stream_endpoint.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/relay/deadline.hpp"
#include "venlox/relay/relay_identity.hpp"

namespace venlox::engine::peer {

namespace asio = boost::asio;

// One tunnel direction: at most this many datagrams wait in it.
inline constexpr std::size_t kTunnelQueueDepth = 1024;
using DatagramQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, crypto::Bytes)>;
using SharedQueue = std::shared_ptr<DatagramQueue>;

// Given the queue the taker fills for the remote dialler (outgoing) and the one it drains
// (incoming); true when it took the tunnel. Closing the outgoing queue ends the tunnel.
using TunnelIntake = std::function<asio::awaitable<bool>(SharedQueue outgoing, SharedQueue incoming)>;

// A stop that any thread may give once: it wakes the task's waits and closes what the task
// registered as its current connection, whose pending reads then fail.
class StopSignal {
 public:
  explicit StopSignal(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  void stop();
  bool stopped() const { return stopped_.load(); }
  // Replaces the closer of the current attempt; run at once when the stop has been given.
  void set_closer(std::function<void()> closer);
  // True when stopped before `deadline` passed (none: wait for the stop alone). A task waits
  // again and again (a park between attempts, a link between its silence checks): each wait
  // has a rendezvous of its own, since one that has seen its deadline stays expired.
  asio::awaitable<bool> wait(std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  asio::any_io_executor executor_;
  std::atomic<bool> stopped_{false};
  std::mutex lock_;
  std::function<void()> closer_;
  std::vector<std::shared_ptr<relay::Rendezvous>> waiting_;  // under lock_
};

// What every park task of one node shares.
struct ParkContext {
  crypto::Bytes relay_leaf;  // the node's own certificate, sent in every park request
  TunnelIntake intake;
  relay::SharedRelayIdentity identity;
  // Acknowledged parks; one counter for every context of a node, so the parks of a replaced
  // context ending never hide those of the context that replaced it.
  std::shared_ptr<std::atomic<std::size_t>> active_parks = std::make_shared<std::atomic<std::size_t>>(0);
  std::function<void(std::size_t count)> on_park_count;  // may be empty
};

// The clock and the draw a park task waits with; tests give their own.
struct ParkTiming {
  // Waits `delay` unless the stop comes first.
  std::function<asio::awaitable<void>(std::chrono::milliseconds delay, StopSignal& stop)> wait;
  std::function<std::uint64_t(std::uint64_t bound)> uniform;  // a draw in [0, bound]
  std::chrono::milliseconds acknowledge_within{15'000};
};
// The real clock and the operating system's random source.
ParkTiming real_park_timing();

// Parks once: connects, negotiates, and serves tunnels until the park connection ends. An
// error is a failure before the acknowledgement; a park that was acknowledged and later lost
// ends without one.
asio::awaitable<std::expected<void, std::string>> park_attempt(const ParkTarget& target,
                                                               std::shared_ptr<ParkContext> context, StopSignal& stop,
                                                               const ParkTiming& timing);

// Parks, and parks again after each end, until `stop` is given. Failures are logged.
asio::awaitable<void> run_park(ParkTarget target, std::shared_ptr<ParkContext> context,
                               std::shared_ptr<StopSignal> stop, ParkTiming timing);

// One tunnel the relay opened: the intake is offered its queues; frames become incoming
// datagrams and outgoing datagrams become frames, until either side ends. An outgoing
// datagram over the tunnel ceiling ends the tunnel.
asio::awaitable<void> serve_tunnel(std::shared_ptr<core::net::quic::QuicStream> tunnel,
                                   std::shared_ptr<ParkContext> context);

}  // namespace venlox::engine::peer
