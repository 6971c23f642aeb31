#include "peer_node.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>

#include "venlox/relay/relay_certificate.hpp"

namespace venlox::engine::peer {

namespace {

// How often a stopping node is looked at; its drain lasts at most the server's grace.
constexpr std::chrono::milliseconds kStopCheck{20};

}  // namespace

std::expected<std::shared_ptr<PeerNode>, std::string> start_peer_node(asio::any_io_executor executor,
                                                                     std::shared_ptr<RelayStats> stats,
                                                                     std::optional<std::string> directory_key) {
  // A new key every start: nothing of an earlier node's identity outlives it.
  auto certificate = relay::generate_relay_certificate();
  if (!certificate) return std::unexpected(std::move(certificate.error()));
  auto node = std::make_shared<PeerNode>();
  node->stats = std::move(stats);
  node->certificate_der = certificate->certificate_der;
  node->directory = relay::new_next_hop_directory();
  node->revocations = relay::new_revocation_set(directory_key);
  node->executor = executor;
  relay::RelayServerConfig config;
  config.certificate_der = std::move(certificate->certificate_der);
  config.private_key_der = std::move(certificate->private_key_der);
  config.max_connections = 32;
  config.directory = node->directory;
  config.revocations = node->revocations;
  // Only a directory's signer can vouch for the next hops a circuit is extended to.
  config.extend_enabled = directory_key.has_value();
  const boost::asio::ip::udp::endpoint loopback(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
  auto server = relay::start_relay_server(std::move(executor), std::move(config), loopback);
  if (!server) return std::unexpected(std::move(server.error()));
  node->local_address = (*server)->local_endpoint();
  node->server = std::move(*server);
  return node;
}

asio::awaitable<void> stop_peer_node(std::shared_ptr<PeerNode> node) {
  if (!node || !node->server) co_return;
  node->server->stop();
  boost::asio::steady_timer timer(node->executor);
  while (!node->server->stopped()) {
    timer.expires_after(kStopCheck);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace venlox::engine::peer
