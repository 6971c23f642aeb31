#pragma once
// The shared HTTP/3 record: built once per network context on first use and kept to its end. It fixes
// whether HTTP/3 is used at all (VENLOX_HTTP3), the server trust of every QUIC connection,
// the timeouts, and holds the endpoints, the per-origin connection slots, the path memory
// and the last network, each under its own lock.
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>

#include "venlox/core/net/connection_slot.hpp"
#include "venlox/core/net/path_memory.hpp"
#include "venlox/core/net/quic/h3_client.hpp"
#include "venlox/core/net/server_trust.hpp"
#include "venlox/core/runtime.hpp"

namespace venlox::core::net {

struct Http3Settings {
  std::filesystem::path path_memory_file;            // net-paths.json of the active server's folder
  bool http3_enabled = true;                         // VENLOX_HTTP3 != "0"
  std::shared_ptr<const ServerVerifier> server_trust;  // none: the built-in roots
  std::chrono::milliseconds default_connect_budget{400};
  std::chrono::milliseconds h3_timeout{10'000};       // handshake, set-up, 0-RTT confirmation, each body read
  std::chrono::milliseconds response_headers_timeout{30'000};
};

// The settings of this process: net-paths.json in the given server folder, the switch from
// VENLOX_HTTP3 (off only for exactly "0"), the trust in force.
Http3Settings http3_settings_from_environment(const std::filesystem::path& server_dir,
                                              std::shared_ptr<const ServerVerifier> server_trust);

struct ConnectionEntry {
  std::shared_ptr<ConnectionSlot> slot;
  std::chrono::steady_clock::time_point attempt_start;
};

struct Http3Transport {
  Http3Transport(Http3Settings settings, asio::any_io_executor executor, asio::thread_pool& blocking);

  const Http3Settings settings;
  std::shared_ptr<const ServerVerifier> verifier;  // the trust in force, or the built-in roots
  asio::any_io_executor executor;                  // tasks
  asio::thread_pool& blocking;                     // resolver, the TCP client
  quic::Strand quic_strand;                        // every QUIC connection and endpoint

  std::mutex endpoints_mutex;  // "endpoints"
  std::array<std::shared_ptr<quic::QuicEndpoint>, 2> endpoints;  // 0: IPv4, 1: IPv6

  std::mutex connections_mutex;  // "connections"
  std::map<std::string, ConnectionEntry> connections;

  std::mutex path_memory_mutex;  // "path memory"
  PathMemory path_memory;
  // The network id of the local address the last request went from (guarded by the path
  // memory's lock, whose key it is made with): every request asks for its network, and the
  // address seldom changes, so the HMAC is made again only when it does.
  std::optional<std::pair<asio::ip::address, NetworkId>> last_network_id;

  // TLS tickets for 0-RTT, shared by this transport's connections.
  std::shared_ptr<quic::TlsSessionCache> tls_sessions = std::make_shared<quic::TlsSessionCache>();

  std::mutex last_network_mutex;  // "last network"
  std::optional<NetworkId> last_network;

  // Counters of this process, shown in the transport's log lines.
  std::atomic<std::uint64_t> h3_requests{0};
  std::atomic<std::uint64_t> tcp_requests{0};
  std::atomic<std::uint64_t> handshakes{0};
  std::atomic<std::uint64_t> early_data_uses{0};
  std::atomic<std::uint64_t> fallbacks{0};   // requests that went to TCP after trying HTTP/3
  std::atomic<std::uint64_t> resends{0};     // requests their sender repeated once after a connection failure
  std::atomic<std::uint64_t> migrations{0};  // network changes that moved QUIC connections
};

// "h3 <n>, tcp <n>, handshakes <n>, 0-RTT <n>, fallbacks <n>, resends <n>, migrations <n>"
std::string transport_counters_text(const Http3Transport& transport);

struct NetContext;
// The network context's record, built by the first caller (others wait for it) on that
// caller's runtime, with net-paths.json in `server_dir`.
std::shared_ptr<Http3Transport> build_http3_transport(NetContext& net, Runtime& runtime,
                                                      const std::filesystem::path& server_dir);

}  // namespace venlox::core::net
