#include "venlox/relay/park.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/core/net/udp_runs.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/relay/deadline.hpp"
#include "venlox/relay/pinned_verifier.hpp"

namespace venlox::relay {

namespace asio = boost::asio;
namespace quic = core::net::quic;
using asio::ip::udp;

Fingerprint certificate_fingerprint(crypto::ByteView certificate_der) {
  const auto digest = crypto::hash(crypto::HashAlg::Sha256, certificate_der);
  Fingerprint out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

ParkedRegistration::~ParkedRegistration() {
  if (!registry_) return;
  std::lock_guard guard(registry_->lock);
  auto found = registry_->parked.find(key_);
  // A newer park of the same certificate holds another connection: it stays.
  if (found != registry_->parked.end() && found->second.connection.get() == connection_) {
    registry_->parked.erase(found);
  }
}

std::optional<ParkedRegistration> register_park(const std::shared_ptr<ParkRegistry>& registry,
                                                crypto::Bytes relay_leaf, ConnectionHandle connection) {
  if (!connection) return std::nullopt;
  const Fingerprint key = certificate_fingerprint(relay_leaf);
  const void* identity = connection.get();
  ParkedPeer value{std::move(connection), std::make_shared<const crypto::Bytes>(std::move(relay_leaf))};
  ParkedPeer replaced;  // released after the lock
  {
    std::lock_guard guard(registry->lock);
    auto found = registry->parked.find(key);
    if (found != registry->parked.end()) {
      if (!found->second.connection->has_ended()) return std::nullopt;
      replaced = std::move(found->second);
      found->second = std::move(value);
    } else {
      registry->parked.emplace(key, std::move(value));
    }
  }
  return ParkedRegistration(registry, key, identity);
}

std::optional<ParkedPeer> lookup_parked_peer(ParkRegistry& registry, const Fingerprint& fingerprint) {
  std::lock_guard guard(registry.lock);
  auto found = registry.parked.find(fingerprint);
  if (found == registry.parked.end() || found->second.connection->has_ended()) return std::nullopt;
  return found->second;
}

std::size_t parked_count(ParkRegistry& registry) {
  std::lock_guard guard(registry.lock);
  std::size_t live = 0;
  for (const auto& [key, peer] : registry.parked) live += peer.connection->has_ended() ? 0 : 1;
  return live;
}

std::vector<std::shared_ptr<const crypto::Bytes>> parked_leaves(ParkRegistry& registry) {
  std::lock_guard guard(registry.lock);
  std::vector<std::shared_ptr<const crypto::Bytes>> out;
  for (const auto& [key, peer] : registry.parked) {
    if (!peer.connection->has_ended()) out.push_back(peer.relay_leaf);
  }
  return out;
}

// ---- tunnel pumps ----

struct TunnelPumps::Shared {
  Shared(asio::any_io_executor executor, std::shared_ptr<quic::QuicStream> tunnel)
      : strand(asio::make_strand(executor)), socket(strand), stream(std::move(tunnel)) {}
  asio::strand<asio::any_io_executor> strand;
  udp::socket socket;
  std::shared_ptr<quic::QuicStream> stream;
  std::atomic<int> running{2};
  std::atomic<bool> aborted{false};
  udp::endpoint local;
  std::mutex end_lock;  // held to set, take or clear the hook
  bool tunnel_ended = false;
  std::function<void()> on_tunnel_end;
};

namespace {

using Shared = TunnelPumps::Shared;

// What one write of the socket-to-stream pump carries at most: the datagrams already waiting
// join the first one, so a burst costs one write and one flush rather than one per datagram.
constexpr std::size_t kTunnelWriteBatch = 64 * 1024;

asio::awaitable<void> pump_socket_to_stream(std::shared_ptr<Shared> shared) {
  std::vector<std::uint8_t> buffer(core::net::kUdpRunBuffer);
  std::vector<std::uint8_t> batch;
  const auto frame = [&batch](std::span<const std::uint8_t> datagram) { (void)append_tunnel_frame(batch, datagram); };
  for (;;) {
    auto [error] = co_await shared->socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (error || !shared->socket.is_open()) break;
    // What is queued, run by run (the socket is this strand's, and these reads never block),
    // up to one write's worth. The socket is connected to the dial's own: the system hands
    // over its datagrams only.
    batch.clear();
    bool failed = false;
    while (batch.size() < kTunnelWriteBatch) {
      udp::endpoint from;
      const auto run = core::net::receive_udp_run(shared->socket.native_handle(), buffer, from);
      if (!run) {
        failed = run.error() != std::errc::operation_would_block;
        break;
      }
      core::net::for_each_datagram(std::span<const std::uint8_t>(buffer.data(), run->size), *run, frame);
    }
    // What came before a failure still goes; the failure (the dial's socket gone) ends the pump.
    if (!batch.empty() && (!co_await shared->stream->write(batch) || !co_await shared->stream->flush())) break;
    if (failed) break;
  }
  (void)co_await shared->stream->shutdown();
}

asio::awaitable<void> pump_stream_to_socket(std::shared_ptr<Shared> shared) {
  // An over-long frame, an error or the end of the stream ends this pump only. A datagram that
  // cannot be sent is lost, as datagrams are. It goes to the dial's socket only, whoever else
  // sent to this one.
  // The datagrams of one read go out in runs, a few system calls rather than one each.
  // Named: the frames' reader keeps a reference to them for as long as it reads.
  core::net::UdpRunSender sender(shared->socket);
  const std::function<void(std::span<const std::uint8_t>)> deliver = [&sender](std::span<const std::uint8_t> datagram) {
    (void)sender.add(datagram);
  };
  const std::function<void()> burst_end = [&sender] { (void)sender.send(); };
  auto delivered = co_await read_tunnel_frame_bursts(*shared->stream, deliver, burst_end);
  (void)delivered;
  (void)sender.send();
  // Nothing reaches the next hop's connection any more: whoever rides it is told now, not when
  // that connection idles out.
  std::function<void()> hook;
  {
    std::lock_guard guard(shared->end_lock);
    shared->tunnel_ended = true;
    hook = std::exchange(shared->on_tunnel_end, nullptr);
  }
  if (hook) hook();
}

void abort_on_strand(const std::shared_ptr<Shared>& shared) {
  if (shared->aborted.exchange(true)) return;
  asio::post(shared->strand, [shared] {
    boost::system::error_code ignored;
    shared->socket.close(ignored);
    // Closing the socket ends one pump's wait, resetting the stream the other's.
    asio::co_spawn(shared->strand, shared->stream->reset(0), asio::detached);
  });
}

}  // namespace

TunnelPumps::~TunnelPumps() { abort(); }

void TunnelPumps::abort() {
  if (!shared_) return;
  {
    std::lock_guard guard(shared_->end_lock);
    shared_->on_tunnel_end = nullptr;
  }
  abort_on_strand(shared_);
}

void TunnelPumps::on_tunnel_end(std::function<void()> hook) {
  if (!shared_ || !hook) return;
  {
    std::lock_guard guard(shared_->end_lock);
    if (!shared_->tunnel_ended && !shared_->aborted.load()) {
      shared_->on_tunnel_end = std::move(hook);
      return;
    }
  }
  if (!shared_->aborted.load()) hook();
}

bool TunnelPumps::ended() const { return !shared_ || shared_->running.load() == 0; }

udp::endpoint TunnelPumps::socket_endpoint() const { return shared_ ? shared_->local : udp::endpoint{}; }

std::expected<TunnelPumps, std::string> start_tunnel_pumps(asio::any_io_executor executor,
                                                           std::shared_ptr<quic::QuicStream> tunnel,
                                                           const udp::endpoint& dialer) {
  auto shared = std::make_shared<Shared>(executor, std::move(tunnel));
  boost::system::error_code error;
  shared->socket.open(udp::v4(), error);
  if (!error) core::net::enable_udp_runs(shared->socket.native_handle());
  if (!error) shared->socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), error);
  if (!error) shared->local = shared->socket.local_endpoint(error);
  if (error) return std::unexpected("binding the tunnel socket: " + error.message());
  // Any local user can send to a loopback port; connected, the socket takes datagrams from
  // the dial's socket alone and answers only it.
  shared->socket.connect(dialer, error);
  if (error) return std::unexpected("connecting the tunnel socket: " + error.message());
  auto done = [shared](std::exception_ptr) { shared->running.fetch_sub(1); };
  asio::co_spawn(shared->strand, pump_socket_to_stream(shared), done);
  asio::co_spawn(shared->strand, pump_stream_to_socket(shared), done);
  return TunnelPumps(std::move(shared));
}

// ---- the next hop ----

std::string socket_address_text(const udp::endpoint& address) {
  if (address.address().is_v6()) return "[" + address.address().to_string() + "]:" + std::to_string(address.port());
  return address.address().to_string() + ":" + std::to_string(address.port());
}

namespace {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

asio::awaitable<void> close_at_deadline(std::shared_ptr<Rendezvous> finished,
                                        std::shared_ptr<quic::QuicStreamEndpoint> endpoint,
                                        std::chrono::steady_clock::time_point deadline) {
  if (co_await finished->wait(deadline)) co_return;
  auto closing = endpoint->close(0, std::string(kNextHopTimedOut));
  co_await std::move(closing);
}

struct RaiseOnExit {
  std::shared_ptr<Rendezvous> rendezvous;
  ~RaiseOnExit() { rendezvous->raise(); }
};

// The dial from an endpoint already bound.
asio::awaitable<std::expected<NextHopLink, std::string>> dial_from(asio::any_io_executor executor,
                                                                   std::shared_ptr<quic::QuicStreamEndpoint> endpoint,
                                                                   udp::endpoint dial_address, udp::endpoint next_hop,
                                                                   Fingerprint fingerprint,
                                                                   const RevocationSetHandle& revocations,
                                                                   std::chrono::steady_clock::time_point deadline) {
  // Past the deadline the dial's endpoint closes, which ends whatever step still waits.
  auto finished = std::make_shared<Rendezvous>(executor);
  asio::co_spawn(executor, close_at_deadline(finished, endpoint, deadline), asio::detached);
  const RaiseOnExit raise_on_exit{finished};
  quic::QuicStreamSettings settings;
  settings.alpn = {std::string(kAlpnRelayV4)};
  auto presented = std::make_shared<std::optional<crypto::Bytes>>();
  auto pin = certificate_check(fingerprint_pinned_verifier(fingerprint));
  quic::PeerCertificateCheck check = [pin, presented](crypto::ByteView end_entity) {
    *presented = crypto::Bytes(end_entity.begin(), end_entity.end());
    return pin(end_entity);
  };
  auto connecting = endpoint->connect(dial_address, settings, std::move(check), std::string(kOnionServerName));
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::unexpected(connection.error());
  auto handshake = co_await (*connection)->handshake();
  if (!handshake) co_return std::unexpected(handshake.error());
  const std::string hop_text = socket_address_text(next_hop);
  if (!*presented || (*presented)->empty()) co_return std::unexpected("next hop " + hop_text + " presented no leaf certificate");
  if (!revocations ||
      check_revocation(*revocations, hop_text, **presented, unix_now()) != RevocationVerdict::NotRevoked) {
    co_return std::unexpected("next hop " + hop_text + " is not admitted by revocation");
  }
  auto stream = co_await (*connection)->open_stream();
  if (!stream) co_return std::unexpected(stream.error());
  if (auto opened = co_await write_open(**stream); !opened) co_return std::unexpected(opened.error().display());
  if (auto reply = co_await read_status_reply(**stream); !reply) co_return std::unexpected(reply.error().display());
  co_return NextHopLink{endpoint, *connection, *stream, std::nullopt};
}

}  // namespace

asio::awaitable<std::expected<NextHopLink, std::string>> dial_next_hop(asio::any_io_executor executor,
                                                                       udp::endpoint dial_address,
                                                                       udp::endpoint next_hop, Fingerprint fingerprint,
                                                                       const RevocationSetHandle& revocations,
                                                                       std::chrono::steady_clock::time_point deadline) {
  const udp::endpoint any(dial_address.address().is_v6() ? udp::endpoint(asio::ip::address_v6::any(), 0)
                                                         : udp::endpoint(asio::ip::address_v4::any(), 0));
  auto endpoint = quic::QuicStreamEndpoint::bind(executor, any);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto dialling = dial_from(executor, std::move(*endpoint), dial_address, next_hop, fingerprint, revocations, deadline);
  co_return co_await std::move(dialling);
}

asio::awaitable<std::expected<NextHopLink, std::string>> connect_next_hop(asio::any_io_executor executor,
                                                                          NextHopTarget target,
                                                                          const RevocationSetHandle& revocations,
                                                                          std::chrono::steady_clock::time_point deadline) {
  if (!target.parked) {
    auto dialling = dial_next_hop(executor, target.address, target.address, target.fingerprint, revocations, deadline);
    co_return co_await std::move(dialling);
  }
  auto tunnel = co_await target.parked->connection->open_stream();
  if (!tunnel) co_return std::unexpected(tunnel.error());
  // The dial's socket is bound first, on loopback, so the tunnel socket knows its one peer
  // before anything is sent.
  auto endpoint = quic::QuicStreamEndpoint::bind(executor, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto pumps = start_tunnel_pumps(executor, *tunnel, (*endpoint)->local_endpoint());
  if (!pumps) co_return std::unexpected(pumps.error());
  const udp::endpoint dial_address = pumps->socket_endpoint();
  // The park's handle and leaf are not needed past this point; the tunnel stream keeps the
  // park connection in use.
  target.parked.reset();
  auto dialling =
      dial_from(executor, std::move(*endpoint), dial_address, target.address, target.fingerprint, revocations, deadline);
  auto link = co_await std::move(dialling);
  if (!link) co_return std::unexpected(link.error());  // the pumps end with `pumps`
  link->pumps = std::move(*pumps);
  co_return std::move(*link);
}

}  // namespace venlox::relay
