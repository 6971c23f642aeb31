#include "venlox/core/net/connection_pool.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/core/diag.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/crypto/hmac.hpp"

namespace venlox::core::net {

namespace asio = boost::asio;
using asio::ip::udp;

// The address the kernel would send from to reach `server`: a datagram socket connected to
// it (nothing is sent) and asked for its own name. A plain socket: this runs before every
// request, and an event loop made for it would cost more than the question.
std::expected<asio::ip::address, std::string> local_address(const udp::endpoint& server) {
  const int fd = ::socket(server.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::system_category().message(errno));
  udp::endpoint local;
  socklen_t size = static_cast<socklen_t>(local.capacity());
  int failed = ::connect(fd, server.data(), static_cast<socklen_t>(server.size()));
  if (failed == 0) failed = ::getsockname(fd, local.data(), &size);
  const int error = errno;
  ::close(fd);
  if (failed != 0) return std::unexpected(std::system_category().message(error));
  local.resize(size);
  return local.address();
}

NetworkId network_id(Http3Transport& transport, const asio::ip::address& local_ip) {
  std::lock_guard lock(transport.path_memory_mutex);
  if (transport.last_network_id && transport.last_network_id->first == local_ip) return transport.last_network_id->second;
  crypto::Bytes message;
  if (local_ip.is_v4()) {
    const auto bytes = local_ip.to_v4().to_bytes();
    message.assign(bytes.begin(), bytes.end());
  } else {
    const auto bytes = local_ip.to_v6().to_bytes();
    message.assign(bytes.begin(), bytes.end());
  }
  const crypto::Bytes digest = crypto::hmac(crypto::HashAlg::Sha256, transport.path_memory.key, message);
  NetworkId id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  transport.last_network_id.emplace(local_ip, id);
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
