#include "peer_node.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "venlox/relay/relay_certificate.hpp"

namespace venlox::engine::peer {

namespace {

// How often a stopping node is looked at; its drain lasts at most the server's grace.
constexpr std::chrono::milliseconds kStopCheck{20};

}  // namespace

std::expected<std::shared_ptr<PeerNode>, std::string> start_peer_node(asio::any_io_executor executor,
                                                                     std::shared_ptr<RelayStats> stats,
                                                                     relay::NextHopDirectoryHandle directory,
                                                                     relay::RevocationSetHandle revocations) {
  // A new key every start: nothing of an earlier node's identity outlives it.
  auto certificate = relay::generate_relay_certificate();
  if (!certificate) return std::unexpected(std::move(certificate.error()));
  auto node = std::make_shared<PeerNode>();
  node->stats = std::move(stats);
  node->certificate_der = certificate->certificate_der;
  node->directory = std::move(directory);
  node->revocations = std::move(revocations);
  node->executor = executor;
  relay::RelayServerConfig config;
  config.certificate_der = std::move(certificate->certificate_der);
  config.private_key_der = std::move(certificate->private_key_der);
  config.max_connections = 32;
  config.directory = node->directory;
  config.revocations = node->revocations;
  config.extend_enabled = node->revocations && node->revocations->pinned_key.has_value();
  const boost::asio::ip::udp::endpoint loopback(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
  auto server = relay::start_relay_server(std::move(executor), std::move(config), loopback);
  if (!server) return std::unexpected(std::move(server.error()));
  node->local_address = (*server)->local_endpoint();
  node->server = std::move(*server);
  return node;
}

asio::awaitable<void> stop_peer_node(std::shared_ptr<PeerNode> node) {
  if (!node) co_return;
  std::vector<std::shared_ptr<StopSignal>> links;
  {
    std::lock_guard guard(node->links_lock);
    links.swap(node->links);
  }
  for (auto& link : links) link->stop();
  if (!node->server) co_return;
  node->server->stop();
  boost::asio::steady_timer timer(node->executor);
  while (!node->server->stopped()) {
    timer.expires_after(kStopCheck);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace venlox::engine::peer

namespace venlox::engine::peer {

void set_link_clock(PeerEngine& engine, LinkClock clock) {
  auto shared = std::make_shared<const LinkClock>(std::move(clock));
  std::lock_guard guard(engine.link_clock_lock);
  engine.link_clock = std::move(shared);
}

asio::awaitable<bool> attach_tunnel(std::weak_ptr<PeerEngine> weak, SharedQueue outgoing, SharedQueue incoming) {
  const auto refuse = [&] {
    outgoing->close();
    incoming->close();
    return false;
  };
  auto engine = weak.lock();
  if (!engine) co_return refuse();
  auto turn = co_await engine->state_lock.lock();
  auto node = engine->state.node;
  if (!node) co_return refuse();
  LinkClock clock = real_link_clock();
  {
    std::lock_guard guard(engine->link_clock_lock);
    if (engine->link_clock) clock = *engine->link_clock;
  }
  auto stop = std::make_shared<StopSignal>(engine->executor);
  {
    std::lock_guard guard(node->links_lock);
    std::erase_if(node->links, [](const std::shared_ptr<StopSignal>& link) { return link->stopped(); });
    node->links.push_back(stop);
  }
  boost::asio::co_spawn(engine->executor,
                        run_link(node->local_address, std::move(outgoing), std::move(incoming), node->stats,
                                 std::move(clock), std::move(stop)),
                        boost::asio::detached);
  co_return true;
}

}  // namespace venlox::engine::peer
