#include "venlox/core/net/connection_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/core/diag.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/crypto/hmac.hpp"

namespace venlox::core::net {

namespace asio = boost::asio;
using asio::ip::udp;

std::expected<asio::ip::address, std::string> local_address(const udp::endpoint& server) {
  asio::io_context scratch;
  udp::socket socket(scratch);
  boost::system::error_code error;
  const bool v6 = server.address().is_v6();
  socket.open(v6 ? udp::v6() : udp::v4(), error);
  if (!error) socket.bind(udp::endpoint(v6 ? udp::v6() : udp::v4(), 0), error);
  if (!error) socket.connect(server, error);
  udp::endpoint local;
  if (!error) local = socket.local_endpoint(error);
  boost::system::error_code ignored;
  socket.close(ignored);
  if (error) return std::unexpected(error.message());
  return local.address();
}

NetworkId network_id(Http3Transport& transport, const asio::ip::address& local_ip) {
  crypto::Bytes message;
  if (local_ip.is_v4()) {
    const auto bytes = local_ip.to_v4().to_bytes();
    message.assign(bytes.begin(), bytes.end());
  } else {
    const auto bytes = local_ip.to_v6().to_bytes();
    message.assign(bytes.begin(), bytes.end());
  }
  crypto::Bytes digest;
  {
    std::lock_guard lock(transport.path_memory_mutex);
    digest = crypto::hmac(crypto::HashAlg::Sha256, transport.path_memory.key, message);
  }
  NetworkId id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

bool note_network(Http3Transport& transport, const NetworkId& id) {
  std::lock_guard lock(transport.last_network_mutex);
  const bool changed = transport.last_network.has_value() && *transport.last_network != id;
  transport.last_network = id;
  return changed;
}

asio::awaitable<void> migrate_endpoints(Http3Transport& transport) {
  std::array<std::shared_ptr<quic::QuicEndpoint>, 2> endpoints;
  {
    std::lock_guard lock(transport.endpoints_mutex);
    endpoints = transport.endpoints;
  }
  // Endpoints and their connections live on the QUIC strand: the switch happens there,
  // one endpoint after the other.
  auto rebind_all = [endpoints]() -> asio::awaitable<bool> {
        bool any = false;
        for (const auto& endpoint : endpoints) {
          if (!endpoint) continue;
          if (auto result = endpoint->rebind(); !result) {
            diag_logf("[net] could not move QUIC to the new network: {}", result.error());
            continue;
          }
          any = true;
        }
        co_return any;
  };
  auto rebind_all_call = await_on(transport.quic_strand, std::move(rebind_all));
  const bool moved = co_await std::move(rebind_all_call);
  if (!moved) co_return;
  transport.migrations.fetch_add(1);
  diag_logf("[net] network changed; QUIC connections migrated ({})", transport_counters_text(transport));
}

AcquiredConnection acquire_connection(std::shared_ptr<Http3Transport> transport, const std::string& origin,
                                      const std::string& host, const udp::endpoint& server, const NetworkId& network,
                                      bool no_early_data) {
  AcquiredConnection acquired;
  {
    std::lock_guard lock(transport->connections_mutex);
    if (auto it = transport->connections.find(origin); it != transport->connections.end()) {
      const SlotValue value = it->second.slot->current();
      // A connecting slot whose task is gone will never publish: it is replaced like a failed one.
      const bool usable = (value.state == SlotState::Connecting && !it->second.slot->producer_gone()) ||
                          ((value.state == SlotState::EarlyReady || value.state == SlotState::Ready) && value.handle &&
                           !value.handle->connection->is_closed());
      if (usable) return {it->second.slot, it->second.attempt_start};
    }
    acquired = {std::make_shared<ConnectionSlot>(), std::chrono::steady_clock::now()};
    transport->connections[origin] = ConnectionEntry{acquired.slot, acquired.attempt_start};
  }
  asio::co_spawn(transport->executor,
                 h3_connect_task(transport, host, origin, server, network, !no_early_data, acquired.slot),
                 [slot = acquired.slot](std::exception_ptr) { slot->close_producer(); });
  return acquired;
}

void evict_connection(Http3Transport& transport, const std::string& origin, const std::shared_ptr<H3Handle>& handle) {
  std::lock_guard lock(transport.connections_mutex);
  auto it = transport.connections.find(origin);
  if (it == transport.connections.end()) return;
  const SlotValue value = it->second.slot->current();
  if ((value.state == SlotState::EarlyReady || value.state == SlotState::Ready) && value.handle == handle) {
    transport.connections.erase(it);
  }
}

}  // namespace venlox::core::net
