#pragma once
// The relay server: a QUIC endpoint speaking "venlox-relay/4" and "venlox-relay/3" that
// admits connections after one Retry under a global cap and a per-address cap, and hands
// every stream a peer opens to the stream handler. It authenticates nobody itself: peers
// prove who they are on each stream, and clients pin the server's certificate. It logs
// nothing; what it did is counted in `RelayStats`.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "venlox/core/net/quic/stream_endpoint.hpp"
#include "venlox/relay/account_anchor.hpp"
#include "venlox/relay/exit.hpp"
#include "venlox/relay/next_hop_directory.hpp"
#include "venlox/relay/park.hpp"
#include "venlox/relay/rate_limit.hpp"
#include "venlox/relay/revocation.hpp"
#include "venlox/tls/tls_config.hpp"

namespace venlox::relay {

enum class AnchorMode : std::uint8_t { WhenOffered, Required };

struct AnchorRequirement {
  AnchorMode mode = AnchorMode::WhenOffered;
  AnchorPolicy policy;
};

struct RelayServerConfig {
  crypto::Bytes certificate_der;
  crypto::Bytes private_key_der;  // PKCS#8
  std::chrono::milliseconds negotiate_timeout{10'000};
  std::chrono::milliseconds next_hop_timeout{5'000};
  std::uint32_t max_connections = 32;
  std::uint32_t max_connections_per_address = 32;
  RateLimits rates;
  NextHopDirectoryHandle directory;  // may be null: nothing is listed
  RevocationSetHandle revocations;   // may be null: no list, so no extend
  std::vector<AllowEntry> exit_allowlist;
  HostOverrides host_overrides;
  bool extend_enabled = false;
  std::optional<AnchorRequirement> anchor;
  // Offers only "venlox-relay/3", as a relay of the older wire does: it carries single hops,
  // and relays dialling a next hop and parking peers (both need version 4) cannot use it.
  // Kept so the clients' version rules can be checked against a real server.
  bool version3_only = false;
};

// What the server has done, for its operator's statistics. Refusals are counted by wire code.
struct RelayStats {
  std::atomic<std::uint64_t> streams{0};
  std::atomic<std::uint64_t> exits{0};
  std::atomic<std::uint64_t> extends{0};
  std::atomic<std::uint64_t> parks{0};
  std::array<std::atomic<std::uint64_t>, 9> refusals{};  // index: status code 1..8
};

// One per running server, shared by its accept loop, connections and streams.
struct RelayServerState {
  RelayServerConfig config;
  boost::asio::any_io_executor executor;
  std::shared_ptr<tls::SslCtxPtr> inner_tls;  // onion layers: same identity, "venlox-onion/1"
  SourceKeyHasher source_hasher;
  std::shared_ptr<RateLimiter> rate_limiter;
  std::shared_ptr<ConnectionLimiter> connection_limiter;
  std::shared_ptr<ParkRegistry> parks = std::make_shared<ParkRegistry>();
  std::atomic<std::uint32_t> handshakes_in_progress{0};
  std::atomic<std::uint32_t> open_connections{0};
  std::atomic<bool> stopping{false};  // the stop signal was given: admit nothing more
  RelayStats stats;
  // Slots taken when an attempt was admitted, picked up by its connection task.
  std::mutex pending_lock;
  std::vector<std::pair<boost::asio::ip::udp::endpoint, ConnectionSlot>> pending_slots;

  RelayServerState(RelayServerConfig config, boost::asio::any_io_executor executor, SourceKeyHasher hasher)
      : config(std::move(config)), executor(std::move(executor)), source_hasher(std::move(hasher)) {}
};

inline constexpr std::chrono::seconds kDrainGrace{5};
inline constexpr std::string_view kShuttingDown = "relay shutting down";
inline constexpr std::string_view kAtCapacity = "relay at capacity";

// A running server. stop() (or dropping the handle) gives the stop signal: nothing new is
// admitted, connections get up to five seconds to end, then the rest are closed with
// "relay shutting down".
class RelayServer {
 public:
  struct Control;
  RelayServer(std::shared_ptr<RelayServerState> state, std::shared_ptr<core::net::quic::QuicStreamEndpoint> endpoint,
              std::shared_ptr<Control> control)
      : state_(std::move(state)), endpoint_(std::move(endpoint)), control_(std::move(control)) {}
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  boost::asio::ip::udp::endpoint local_endpoint() const;
  void stop();
  // Whether the drain has finished and the endpoint is closed.
  bool stopped() const;
  // Blocks the calling thread (never a runtime thread) until stopped.
  void wait_stopped() const;
  const std::shared_ptr<RelayServerState>& state() const { return state_; }
  const core::net::quic::QuicEndpointCounters& counters() const { return endpoint_->counters(); }

 private:
  std::shared_ptr<RelayServerState> state_;
  std::shared_ptr<core::net::quic::QuicStreamEndpoint> endpoint_;
  std::shared_ptr<Control> control_;
};

// Binds `bind_address` and starts the accept loop on `executor`. A bad certificate or key, a
// socket error or a failed random draw is an error and nothing runs.
std::expected<std::unique_ptr<RelayServer>, std::string> start_relay_server(boost::asio::any_io_executor executor,
                                                                            RelayServerConfig config,
                                                                            const boost::asio::ip::udp::endpoint& bind_address);

// The settings of the server's QUIC connections (the relay's transport parameters).
core::net::quic::QuicStreamSettings relay_server_settings();

}  // namespace venlox::relay
