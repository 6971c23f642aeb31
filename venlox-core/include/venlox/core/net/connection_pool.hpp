#pragma once
// One QUIC connection per origin shared by every request, the network identity under
// which path verdicts are kept, and the move of the QUIC endpoints when the network changes.
// There is no watcher: each HTTP/3-eligible request looks at the network itself.
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "venlox/core/net/http3_transport.hpp"

namespace venlox::core::net {

// The local address the system routes towards `server` (a connected UDP socket, nothing sent).
std::expected<boost::asio::ip::address, std::string> local_address(const boost::asio::ip::udp::endpoint& server);

// The first 16 bytes of HMAC-SHA256 under the path memory's key over the address bytes.
NetworkId network_id(Http3Transport& transport, const boost::asio::ip::address& local_ip);

// Records the current network; true only when a previous value existed and differs.
bool note_network(Http3Transport& transport, const NetworkId& id);

// Moves every existing endpoint to a fresh socket; its connections migrate with it.
boost::asio::awaitable<void> migrate_endpoints(Http3Transport& transport);

struct AcquiredConnection {
  std::shared_ptr<ConnectionSlot> slot;
  std::chrono::steady_clock::time_point attempt_start;
};

// Joins the origin's usable or connecting slot, or starts a new attempt (one connection
// task) in a fresh slot.
AcquiredConnection acquire_connection(std::shared_ptr<Http3Transport> transport, const std::string& origin,
                                      const std::string& host, const boost::asio::ip::udp::endpoint& server,
                                      const NetworkId& network, bool no_early_data);

// Removes the origin's entry when its slot still holds this very handle.
void evict_connection(Http3Transport& transport, const std::string& origin, const std::shared_ptr<H3Handle>& handle);

// The connection task of one slot (started by acquire_connection): connects, publishes,
// logs, records the path verdict.
boost::asio::awaitable<void> h3_connect_task(std::shared_ptr<Http3Transport> transport, std::string host,
                                             std::string origin, boost::asio::ip::udp::endpoint server,
                                             NetworkId network, bool try_early_data,
                                             std::shared_ptr<ConnectionSlot> slot);

}  // namespace venlox::core::net
