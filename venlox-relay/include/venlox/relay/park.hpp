#pragma once
// Parking: a peer that nobody can dial directly keeps a QUIC connection open to a relay and
// registers its own relay certificate there; an `Extend` to that certificate's fingerprint is
// then carried to the peer through a tunnel stream on the park connection, UDP datagrams
// framed on it in both directions, between a loopback socket of the relay and the peer.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "venlox/core/net/quic/stream_endpoint.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/relay/keyed_hash.hpp"
#include "venlox/relay/proto.hpp"
#include "venlox/relay/revocation.hpp"

namespace venlox::relay {

using Fingerprint = std::array<std::uint8_t, 32>;
using ConnectionHandle = std::shared_ptr<core::net::quic::QuicConnection>;

struct ParkedPeer {
  ConnectionHandle connection;
  std::shared_ptr<const crypto::Bytes> relay_leaf;
};

// One per relay server. No cap and no expiry: an entry leaves only through its registration
// or by being replaced once its connection has ended.
class ParkRegistry {
 public:
  std::mutex lock;
  std::unordered_map<Fingerprint, ParkedPeer, KeyedHash> parked;
};

// Held by the park's stream handler. Dropping it removes the entry only while the entry
// still holds this registration's connection (compared by identity), so an older park's
// release never removes a newer park of the same certificate.
class ParkedRegistration {
 public:
  ParkedRegistration(std::shared_ptr<ParkRegistry> registry, Fingerprint key, const void* connection)
      : registry_(std::move(registry)), key_(key), connection_(connection) {}
  ParkedRegistration(ParkedRegistration&& other) noexcept
      : registry_(std::move(other.registry_)), key_(other.key_), connection_(other.connection_) {}
  ParkedRegistration(const ParkedRegistration&) = delete;
  ParkedRegistration& operator=(const ParkedRegistration&) = delete;
  ParkedRegistration& operator=(ParkedRegistration&&) = delete;
  ~ParkedRegistration();

 private:
  std::shared_ptr<ParkRegistry> registry_;
  Fingerprint key_{};
  const void* connection_ = nullptr;
};

Fingerprint certificate_fingerprint(crypto::ByteView certificate_der);

// None when a park of the same certificate is live (its connection has not ended).
std::optional<ParkedRegistration> register_park(const std::shared_ptr<ParkRegistry>& registry,
                                                crypto::Bytes relay_leaf, ConnectionHandle connection);
// The live park of that fingerprint; an entry whose connection ended gives none (and stays).
std::optional<ParkedPeer> lookup_parked_peer(ParkRegistry& registry, const Fingerprint& fingerprint);
std::size_t parked_count(ParkRegistry& registry);
// The relay leaves of live parks, for whoever reports them.
std::vector<std::shared_ptr<const crypto::Bytes>> parked_leaves(ParkRegistry& registry);

// The two pump tasks of one tunnel; both end when this is dropped or abort() is called.
class TunnelPumps {
 public:
  struct Shared;
  explicit TunnelPumps(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  TunnelPumps(TunnelPumps&&) noexcept = default;
  TunnelPumps& operator=(TunnelPumps&&) noexcept = default;
  ~TunnelPumps();
  void abort();
  // Calls `hook` once the tunnel stream has ended (the peer finished or reset it, or its park
  // connection went), at once when it already has; never after abort().
  void on_tunnel_end(std::function<void()> hook);
  // Whether neither pump is running any more.
  bool ended() const;
  boost::asio::ip::udp::endpoint socket_endpoint() const;

 private:
  std::shared_ptr<Shared> shared_;
};

// Binds the tunnel socket on 127.0.0.1, connects it to `dialer` (the dial's own socket, its
// one peer: datagrams from any other are never taken, and every answer goes to it) and starts
// both pumps over `tunnel` (a stream the relay opened on the park connection).
std::expected<TunnelPumps, std::string> start_tunnel_pumps(boost::asio::any_io_executor executor,
                                                           std::shared_ptr<core::net::quic::QuicStream> tunnel,
                                                           const boost::asio::ip::udp::endpoint& dialer);

// What a next-hop connection needs: where, which certificate, and the live park if any.
struct NextHopTarget {
  boost::asio::ip::udp::endpoint address;
  Fingerprint fingerprint{};
  std::optional<ParkedPeer> parked;
};

struct NextHopLink {
  std::shared_ptr<core::net::quic::QuicStreamEndpoint> endpoint;  // the dial's own socket
  ConnectionHandle connection;
  std::shared_ptr<core::net::quic::QuicStream> stream;  // already accepted `Open`
  std::optional<TunnelPumps> pumps;
};

inline constexpr std::string_view kNextHopTimedOut = "next hop did not answer in time";

// The dial of an extend's next hop, through a tunnel when the hop is parked here. At
// `deadline` the dial's endpoint closes, so the connector fails soon after and its pumps end.
boost::asio::awaitable<std::expected<NextHopLink, std::string>> connect_next_hop(
    boost::asio::any_io_executor executor, NextHopTarget target, const RevocationSetHandle& revocations,
    std::chrono::steady_clock::time_point deadline);

// The QUIC dial itself: pinned by fingerprint, version 4 only, then the revocation check of
// the presented certificate, then `Open` and its reply.
boost::asio::awaitable<std::expected<NextHopLink, std::string>> dial_next_hop(
    boost::asio::any_io_executor executor, boost::asio::ip::udp::endpoint dial_address,
    boost::asio::ip::udp::endpoint next_hop, Fingerprint fingerprint, const RevocationSetHandle& revocations,
    std::chrono::steady_clock::time_point deadline);

// "192.0.2.1:443" or "[2001:db8::1]:443": the form revocation lists name addresses in.
std::string socket_address_text(const boost::asio::ip::udp::endpoint& address);

}  // namespace venlox::relay
