#pragma once
// The peer node: the relay server on loopback with a certificate made for this start only,
// and (as they come) the links that bridge park tunnels to it. Only the engine starts and
// stops one. Nobody outside can dial it: remote clients reach it through park tunnels alone.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/udp.hpp>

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
};

// Starts a node whose next hops are checked against the directory signed by `directory_key`;
// with none, the node extends no circuit. Returns at once; its accept loop runs on its own.
std::expected<std::shared_ptr<PeerNode>, std::string> start_peer_node(asio::any_io_executor executor,
                                                                     std::shared_ptr<RelayStats> stats,
                                                                     std::optional<std::string> directory_key);

// Sends the node's stop signal and waits until its server has drained and closed.
asio::awaitable<void> stop_peer_node(std::shared_ptr<PeerNode> node);

}  // namespace venlox::engine::peer
