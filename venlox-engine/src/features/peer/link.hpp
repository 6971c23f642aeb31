#pragma once
// A link: one tunnel bridged to the node's own relay endpoint. Each link has a loopback UDP
// socket of its own, so the endpoint sees every remote dialler as a distinct source; what it
// sends comes back into the tunnel's outgoing queue, and what the tunnel brings is sent to it.
// Both directions count into the node's traffic; 300 s without a datagram either way ends it.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "park.hpp"
#include "venlox/engine/peer/peer_engine.hpp"

namespace venlox::engine::peer {

inline constexpr std::chrono::seconds kLinkSilenceLimit{300};

// The clock the silence limit is measured on; tests give one they step themselves.
struct LinkClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  // True when `ended` is given before the clock reaches `deadline`.
  std::function<asio::awaitable<bool>(std::chrono::steady_clock::time_point deadline, StopSignal& ended)> wait_until;
};
LinkClock real_link_clock();

// Runs until the tunnel or the node's side ends, the silence limit passes or `stop` is given.
// `active_circuits` counts it while its socket is open, and each change calls on_change.
asio::awaitable<void> run_link(boost::asio::ip::udp::endpoint node, SharedQueue outgoing, SharedQueue incoming,
                               std::shared_ptr<RelayStats> stats, LinkClock clock, std::shared_ptr<StopSignal> stop);

}  // namespace venlox::engine::peer
