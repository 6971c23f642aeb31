#pragma once
// The peer node: the relay server on loopback with a certificate made for this start only,
// and (as they come) the links that bridge park tunnels to it. Only the engine starts and
// stops one. Nobody outside can dial it: remote clients reach it through park tunnels alone.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include <mutex>
#include <vector>

#include "link.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/engine/peer/peer_engine.hpp"
#include "venlox/relay/next_hop_directory.hpp"
#include "venlox/relay/revocation.hpp"
#include "venlox/relay/server.hpp"

namespace venlox::engine::peer {

struct PeerNode {
  std::shared_ptr<RelayStats> stats;
  crypto::Bytes certificate_der;  // the relay leaf its park requests carry
  boost::asio::ip::udp::endpoint local_address;
  relay::NextHopDirectoryHandle directory;
  relay::RevocationSetHandle revocations;
  std::unique_ptr<relay::RelayServer> server;
  asio::any_io_executor executor;
  // One stop per link bridged to this node; a stopping node stops them first.
  std::mutex links_lock;
  std::vector<std::shared_ptr<StopSignal>> links;
};

// Starts a node whose next hops are those `directory` lists and `revocations` admits (both
// shared with whoever keeps them current); it extends circuits only when the revocation set
// has a pinned key, since only a directory's signer can vouch for a next hop. Returns at
// once; its accept loop runs on its own.
std::expected<std::shared_ptr<PeerNode>, std::string> start_peer_node(asio::any_io_executor executor,
                                                                     std::shared_ptr<RelayStats> stats,
                                                                     relay::NextHopDirectoryHandle directory,
                                                                     relay::RevocationSetHandle revocations);

// Stops the node's links, sends its stop signal and waits until its server has drained and
// closed.
asio::awaitable<void> stop_peer_node(std::shared_ptr<PeerNode> node);

// The tunnel intake of the engine's running node: a link to it from the tunnel's queues.
// False (both queues closed) when the engine is gone or no node runs.
asio::awaitable<bool> attach_tunnel(std::weak_ptr<PeerEngine> engine, SharedQueue outgoing, SharedQueue incoming);

// The clock the engine's links measure silence on (tests give their own).
void set_link_clock(PeerEngine& engine, LinkClock clock);

}  // namespace venlox::engine::peer
