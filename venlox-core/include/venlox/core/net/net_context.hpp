#pragma once
// What the server transport keeps between requests: the server trust in force, the shared
// HTTP clients built for it and the HTTP/3 transport. One per process context; nothing here
// is process-wide.
#include <memory>
#include <mutex>
#include <string>

#include "venlox/core/net/http_client.hpp"
#include "venlox/core/net/server_trust.hpp"

namespace venlox::core::net {

struct Http3Transport;

struct NetContext {
  // The "server-trust lock" and its slot: set when a server is chosen at start-up.
  std::mutex trust_lock;
  std::shared_ptr<const ServerVerifier> trust;

  // The HTTP clients' TLS slot, filled at most once (by the first installed trust, and only
  // while no direct client exists), then the direct client, built once on first use, and the
  // one client through the overlay's SOCKS5 proxy, rebuilt when another address is asked for.
  // Every build reads the slot as it is then: a client built before it was filled keeps the
  // built-in roots for its life.
  std::mutex clients_lock;
  std::shared_ptr<const ServerVerifier> http_trust;
  std::shared_ptr<const HttpClient> direct;
  std::string proxied_address;
  std::shared_ptr<const HttpClient> proxied;

  // Built on first use (build_http3_transport). Its sockets belong to the runtime it was
  // built on, so the context must go before that runtime does.
  std::mutex transport_lock;
  std::shared_ptr<Http3Transport> transport;
};

}  // namespace venlox::core::net
