#include "venlox/relay/stream_handler.hpp"

#include <array>
#include <memory>
#include <system_error>

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <boost/asio/this_coro.hpp>

#include "venlox/relay/deadline.hpp"
#include "venlox/relay/next_hop_policy.hpp"
#include "venlox/relay/onion.hpp"
#include "venlox/relay/peer_auth.hpp"

namespace venlox::relay {

namespace asio = boost::asio;
using core::net::ByteStream;

namespace {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

ProtoError timed_out() { return ProtoError(RelayLinkError::Io{std::make_error_code(std::errc::timed_out)}); }

// Answers with a refusal (empty detail) and gives the error the stream ends with.
asio::awaitable<ProtoResult<void>> refuse(ByteStream& stream, RelayServerState& state, std::uint8_t version,
                                          RejectReason reason) {
  state.stats.refusals[relay_status_code(reason)].fetch_add(1, std::memory_order_relaxed);
  if (auto written = co_await write_status_reply(stream, version, reason); !written)
    co_return std::unexpected(written.error());
  co_return std::unexpected(ProtoError(RelayLinkError::Rejected{reason}));
}

// A read of the negotiation under the stream's one deadline; its passing reads as an error.
// (g++ 12 mishandles temporaries that need destroying inside a co_await expression, so
// arguments here are named locals or parameters taken by value.)
template <class T, class Stream>
asio::awaitable<ProtoResult<T>> negotiate(StreamDeadline deadline, asio::awaitable<ProtoResult<T>> read,
                                          std::shared_ptr<Stream> stream) {
  std::shared_ptr<const void> keep_alive = std::move(stream);
  auto racing = before(deadline, std::move(read), std::move(keep_alive));
  auto result = co_await std::move(racing);
  if (!result) co_return std::unexpected(timed_out());
  co_return std::move(*result);
}

using Carrier = std::shared_ptr<core::net::quic::QuicStream>;

asio::awaitable<void> reset_stream(Carrier stream) { co_await stream->reset(0); }

// Abandons a QUIC stream from any thread: its reads and writes fail at once.
void abandon_stream(const asio::any_io_executor& executor, const Carrier& stream) {
  if (stream) asio::co_spawn(executor, reset_stream(stream), asio::detached);
}

asio::awaitable<ProtoResult<void>> serve_connect(std::shared_ptr<ByteStream> stream, Carrier carrier,
                                                 std::uint8_t version, RelayServerState& state,
                                                 ConnectRequest request) {
  if (!exit_allowed(state.config.exit_allowlist, request.host, request.port))
    co_return co_await refuse(*stream, state, version, RejectReason::NotAllowed);
  auto socket = co_await connect_exit(request.host, request.port, state.config.host_overrides);
  if (!socket) co_return co_await refuse(*stream, state, version, RejectReason::DialFailed);
  state.stats.exits.fetch_add(1, std::memory_order_relaxed);
  if (auto written = co_await write_status_reply(*stream, version, std::nullopt); !written)
    co_return std::unexpected(written.error());
  core::net::TcpByteStream exit(std::move(*socket));
  const int exit_fd = exit.socket().native_handle();
  std::function<void()> abandon = [executor = state.executor, carrier, exit_fd] {
    abandon_stream(executor, carrier);
    ::shutdown(exit_fd, SHUT_RDWR);  // a system call, safe beside the socket's own waits
  };
  auto copying = copy_both_ways(*stream, exit, std::move(abandon));
  co_await std::move(copying);
  co_return ProtoResult<void>{};
}

// A parked hop is asked about by its relay leaf, any other by its address alone (its
// certificate is asked about once the dial has seen it).
bool admitted_by_revocation(const RelayServerState& state, const SocketAddress& next_hop,
                            const std::optional<ParkedPeer>& parked, std::int64_t now) {
  if (!state.config.revocations) return false;
  crypto::ByteView leaf;
  if (parked) leaf = crypto::ByteView(parked->relay_leaf->data(), parked->relay_leaf->size());
  return check_revocation(*state.config.revocations, socket_address_text(next_hop), leaf, now) ==
         RevocationVerdict::NotRevoked;
}

asio::awaitable<ProtoResult<void>> serve_extend(std::shared_ptr<ByteStream> stream, Carrier carrier,
                                                std::uint8_t version,
                                                std::shared_ptr<RelayServerState> state, ExtendRequest request) {
  if (!state->config.extend_enabled) co_return co_await refuse(*stream, *state, version, RejectReason::ExtendFailed);
  const SocketAddress next_hop(request.address, request.port);
  auto parked = lookup_parked_peer(*state->parks, request.fingerprint);
  const std::int64_t now = unix_now();
  // A parked peer is reached through its park, wherever it is; any other hop must be listed.
  if (!parked && next_hop_policy(state->config.directory.get(), next_hop, state->config.certificate_der, now) !=
                     NextHopVerdict::Listed) {
    co_return co_await refuse(*stream, *state, version, RejectReason::ExtendFailed);
  }
  if (!admitted_by_revocation(*state, next_hop, parked, now))
    co_return co_await refuse(*stream, *state, version, RejectReason::ExtendFailed);
  // A connector that loses to the time-out has closed its dial at the same instant: it
  // fails at once in the background, and its pumps end with it.
  NextHopTarget target{next_hop, request.fingerprint, std::move(parked)};
  const auto limit = std::chrono::steady_clock::now() + state->config.next_hop_timeout;
  auto connecting = connect_next_hop(state->executor, std::move(target), state->config.revocations, limit);
  std::shared_ptr<const void> keep_alive = state;
  auto racing = before(limit, std::move(connecting), std::move(keep_alive));
  auto link = co_await std::move(racing);
  if (!link || !*link) co_return co_await refuse(*stream, *state, version, RejectReason::ExtendFailed);
  state->stats.extends.fetch_add(1, std::memory_order_relaxed);
  NextHopLink hop = std::move(**link);
  if (auto written = co_await write_status_reply(*stream, version, std::nullopt); !written)
    co_return std::unexpected(written.error());
  std::function<void()> abandon = [executor = state->executor, carrier, next = hop.stream] {
    abandon_stream(executor, carrier);
    abandon_stream(executor, next);
  };
  // A tunnel that ends leaves the next hop's connection waiting for nothing until it idles
  // out; the circuit ends with the tunnel instead, so its client can build another at once.
  if (hop.pumps) hop.pumps->on_tunnel_end(abandon);
  auto copying = copy_both_ways(*stream, *hop.stream, std::move(abandon));
  co_await std::move(copying);
  if (hop.pumps) hop.pumps->abort();
  co_return ProtoResult<void>{};
}

asio::awaitable<ProtoResult<void>> serve_park(std::shared_ptr<ByteStream> stream, std::uint8_t version,
                                              RelayServerState& state, ParkRequest request,
                                              ConnectionHandle connection) {
  if (!connection) co_return co_await refuse(*stream, state, version, RejectReason::BadRequest);
  auto registration = register_park(state.parks, std::move(request.relay_leaf), std::move(connection));
  if (!registration) co_return co_await refuse(*stream, state, version, RejectReason::BadRequest);
  state.stats.parks.fetch_add(1, std::memory_order_relaxed);
  if (auto written = co_await write_status_reply(*stream, version, std::nullopt); !written)
    co_return std::unexpected(written.error());
  // The park lasts until a byte arrives, the peer finishes its side, or the stream fails.
  std::array<std::uint8_t, 1> byte{};
  (void)co_await stream->read_some(byte);
  co_return ProtoResult<void>{};
}

}  // namespace

namespace {

// What one direction of a copy reads at once: a circuit starts small, so an idle one holds
// little, and a read that fills the buffer doubles it up to the largest, so a bulk transfer
// pays each hop between the streams' strands per large piece rather than per 16 KiB.
constexpr std::size_t kCopyBufferFirst = 16 * 1024;
constexpr std::size_t kCopyBufferLargest = 256 * 1024;

// One direction: everything read from `from` goes to `to`; the end of `from` finishes `to`.
asio::awaitable<bool> copy_one_way(ByteStream& from, ByteStream& to) {
  // Left uninitialised: an idle circuit's buffer takes no memory beyond what its reads touch.
  std::size_t size = kCopyBufferFirst;
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  for (;;) {
    auto n = co_await from.read_some(std::span(buffer.get(), size));
    if (!n) co_return false;
    if (*n == 0) co_return (co_await to.shutdown()).has_value();
    if (!co_await to.write(std::span<const std::uint8_t>(buffer.get(), *n))) co_return false;
    if (!co_await to.flush()) co_return false;
    if (*n == size && size < kCopyBufferLargest) {
      size *= 2;
      buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    }
  }
}

struct CopyJoint {
  std::shared_ptr<Rendezvous> both_done;
  std::atomic<int> running{2};
  std::atomic<bool> failed{false};
  std::function<void()> abandon;
};

asio::awaitable<void> copy_direction(ByteStream& from, ByteStream& to, std::shared_ptr<CopyJoint> joint) {
  const bool ok = co_await copy_one_way(from, to);
  // The first failure abandons both streams, which ends the other direction's wait.
  if (!ok && !joint->failed.exchange(true)) joint->abandon();
  if (joint->running.fetch_sub(1) == 1) joint->both_done->raise();
}

}  // namespace

asio::awaitable<void> copy_both_ways(ByteStream& a, ByteStream& b, std::function<void()> abandon) {
  const auto executor = co_await asio::this_coro::executor;
  auto joint = std::make_shared<CopyJoint>();
  joint->both_done = std::make_shared<Rendezvous>(executor);
  joint->abandon = std::move(abandon);
  asio::co_spawn(executor, copy_direction(a, b, joint), asio::detached);
  asio::co_spawn(executor, copy_direction(b, a, joint), asio::detached);
  (void)co_await joint->both_done->wait();
}

asio::awaitable<ProtoResult<void>> serve_request(std::shared_ptr<ByteStream> stream,
                                                 std::shared_ptr<core::net::quic::QuicStream> carrier,
                                                 std::uint8_t opening_version, StreamDeadline deadline,
                                                 std::shared_ptr<RelayServerState> state, SourceKey source_key,
                                                 ConnectionHandle connection) {
  auto& s = *stream;
  auto auth = co_await negotiate(deadline, read_peer_auth(s), stream);
  if (!auth) co_return co_await refuse(s, *state, opening_version, RejectReason::BadRequest);
  auto peer = verify_peer_auth(*auth, static_cast<std::uint64_t>(std::max<std::int64_t>(unix_now(), 0)));
  if (!peer) co_return co_await refuse(s, *state, opening_version, RejectReason::Unauthorized);
  // Held until this request ends, whatever happens next.
  auto permit = RateLimiter::try_acquire(state->rate_limiter, source_key, peer->account_digest);
  if (!permit) co_return co_await refuse(s, *state, opening_version, RejectReason::RateLimited);

  bool anchor_offered = false;
  std::optional<RelayRequest> request;
  while (!request) {
    auto header = co_await negotiate(deadline, read_header(s), stream);
    if (!header) co_return co_await refuse(s, *state, opening_version, RejectReason::BadRequest);
    if (header->type != static_cast<std::uint8_t>(MessageType::Anchor) || header->version != 4) {
      auto body = co_await negotiate(deadline, read_request_body(s, *header), stream);
      if (!body) co_return co_await refuse(s, *state, opening_version, RejectReason::BadRequest);
      request = std::move(*body);
      break;
    }
    if (anchor_offered) co_return co_await refuse(s, *state, opening_version, RejectReason::BadRequest);
    anchor_offered = true;
    auto anchor = co_await negotiate(deadline, read_account_anchor(s), stream);
    if (!anchor) co_return co_await refuse(s, *state, opening_version, RejectReason::BadRequest);
    if (const auto& required = state->config.anchor) {
      const auto verdict = check_account_anchor(required->policy.log_key, required->policy.max_tree_head_age_seconds,
                                                *anchor, peer->user_id, auth->account_id_pub,
                                                auth->cert_identity_version, unix_now());
      if (verdict != AnchorVerdict::Valid)
        co_return co_await refuse(s, *state, opening_version, RejectReason::Unauthorized);
    }
  }
  if (state->config.anchor && state->config.anchor->mode == AnchorMode::Required && !anchor_offered) {
    co_return co_await refuse(s, *state, opening_version,
                              opening_version >= 4 ? RejectReason::AnchorRequired : RejectReason::Unauthorized);
  }
  if (auto* connect = std::get_if<ConnectRequest>(&*request)) {
    auto serving = serve_connect(stream, carrier, opening_version, *state, std::move(*connect));
    co_return co_await std::move(serving);
  }
  if (auto* extend = std::get_if<ExtendRequest>(&*request))
    co_return co_await serve_extend(stream, carrier, opening_version, state, *extend);
  auto serving = serve_park(stream, opening_version, *state, std::move(std::get<ParkRequest>(*request)),
                            std::move(connection));
  co_return co_await std::move(serving);
}

namespace {

// The onion layer's start: `Open` accepted, the TLS handshake, then the inner opening
// `Hello` header, all under the stream's deadline.
asio::awaitable<void> serve_onion(std::shared_ptr<core::net::quic::QuicStream> stream, StreamDeadline deadline,
                                  std::shared_ptr<RelayServerState> state, SourceKey source_key,
                                  ConnectionHandle connection) {
  if (!co_await write_status_reply(*stream, 4, std::nullopt)) co_return;
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<ByteStream> lower = stream;
  std::shared_ptr<const void> keep_alive = stream;
  auto accepting = OnionLayer::accept(executor, lower, state->inner_tls);
  auto racing = before(deadline, std::move(accepting), std::move(keep_alive));
  auto accepted = co_await std::move(racing);
  if (!accepted || !*accepted) {
    // No byte more: the handshake did not finish. The reset also ends the handshake's wait.
    co_await stream->reset(0);
    co_return;
  }
  std::shared_ptr<OnionLayer> layer = **accepted;
  auto inner_version = co_await negotiate(deadline, read_u8(*layer), layer);
  std::uint8_t reply = 3;
  bool hello = false;
  if (inner_version && (*inner_version == 3 || *inner_version == 4)) {
    auto inner_type = co_await negotiate(deadline, read_u8(*layer), layer);
    if (inner_type) {
      reply = *inner_version;
      hello = *inner_type == static_cast<std::uint8_t>(MessageType::Hello);
    }
  }
  if (hello) {
    std::shared_ptr<ByteStream> inside = layer;
    auto serving = serve_request(std::move(inside), stream, reply, deadline, state, source_key, std::move(connection));
    (void)co_await std::move(serving);
  } else {
    (void)co_await refuse(*layer, *state, reply, RejectReason::BadRequest);
  }
  (void)co_await layer->shutdown();
}

}  // namespace

asio::awaitable<void> handle_stream(std::shared_ptr<core::net::quic::QuicStream> stream, StreamDeadline deadline,
                                    std::shared_ptr<RelayServerState> state, SourceKey source_key,
                                    ConnectionHandle connection) {
  state->stats.streams.fetch_add(1, std::memory_order_relaxed);
  auto version = co_await negotiate(deadline, read_u8(*stream), stream);
  if (!version || (*version != 3 && *version != 4)) {
    (void)co_await refuse(*stream, *state, 3, RejectReason::BadRequest);
    (void)co_await stream->shutdown();
    co_return;
  }
  auto type = co_await negotiate(deadline, read_u8(*stream), stream);
  if (!type) {
    (void)co_await refuse(*stream, *state, 3, RejectReason::BadRequest);
  } else if (*type == static_cast<std::uint8_t>(MessageType::Hello)) {
    std::shared_ptr<ByteStream> plain = stream;
    auto serving = serve_request(std::move(plain), stream, *version, deadline, state, source_key, std::move(connection));
    (void)co_await std::move(serving);
  } else if (*type == static_cast<std::uint8_t>(MessageType::Open) && *version == 4) {
    auto serving = serve_onion(stream, deadline, state, source_key, std::move(connection));
    co_await std::move(serving);
    co_return;  // the layer's shutdown finished the stream below
  } else {
    (void)co_await refuse(*stream, *state, *version, RejectReason::BadRequest);
  }
  (void)co_await stream->shutdown();
}

}  // namespace venlox::relay
