#include "venlox/relay/stream_handler.hpp"

#include <array>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "deadline.hpp"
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
template <class T>
asio::awaitable<ProtoResult<T>> negotiate(StreamDeadline deadline, asio::awaitable<ProtoResult<T>> read) {
  auto result = co_await before(deadline, std::move(read));
  if (!result) co_return std::unexpected(timed_out());
  co_return std::move(*result);
}

asio::awaitable<ProtoResult<void>> serve_connect(std::shared_ptr<ByteStream> stream, std::uint8_t version,
                                                 RelayServerState& state, ConnectRequest request) {
  if (!exit_allowed(state.config.exit_allowlist, request.host, request.port))
    co_return co_await refuse(*stream, state, version, RejectReason::NotAllowed);
  auto socket = co_await connect_exit(request.host, request.port, state.config.host_overrides);
  if (!socket) co_return co_await refuse(*stream, state, version, RejectReason::DialFailed);
  state.stats.exits.fetch_add(1, std::memory_order_relaxed);
  if (auto written = co_await write_status_reply(*stream, version, std::nullopt); !written)
    co_return std::unexpected(written.error());
  core::net::TcpByteStream exit(std::move(*socket));
  co_await copy_both_ways(*stream, exit);
  co_return ProtoResult<void>{};
}

asio::awaitable<ProtoResult<void>> serve_extend(std::shared_ptr<ByteStream> stream, std::uint8_t version,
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
  const crypto::ByteView leaf = parked ? crypto::ByteView(*parked->relay_leaf) : crypto::ByteView{};
  if (!state->config.revocations || check_revocation(*state->config.revocations, socket_address_text(next_hop), leaf,
                                                     now) != RevocationVerdict::NotRevoked) {
    co_return co_await refuse(*stream, *state, version, RejectReason::ExtendFailed);
  }
  auto link = co_await before(std::chrono::steady_clock::now() + state->config.next_hop_timeout,
                              connect_next_hop(state->executor, NextHopTarget{next_hop, request.fingerprint, parked},
                                               state->config.revocations));
  parked.reset();
  if (!link || !*link) co_return co_await refuse(*stream, *state, version, RejectReason::ExtendFailed);
  state->stats.extends.fetch_add(1, std::memory_order_relaxed);
  NextHopLink hop = std::move(**link);
  if (auto written = co_await write_status_reply(*stream, version, std::nullopt); !written)
    co_return std::unexpected(written.error());
  co_await copy_both_ways(*stream, *hop.stream);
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

asio::awaitable<void> copy_both_ways(ByteStream& a, ByteStream& b) {
  using namespace asio::experimental::awaitable_operators;
  // An error in one direction throws, so the other is cancelled and abandoned.
  auto one_way = [](ByteStream& from, ByteStream& to) -> asio::awaitable<void> {
    std::array<std::uint8_t, 16 * 1024> buffer;
    for (;;) {
      auto n = co_await from.read_some(buffer);
      if (!n) throw std::system_error(n.error());
      if (*n == 0) {
        if (auto finished = co_await to.shutdown(); !finished) throw std::system_error(finished.error());
        co_return;
      }
      if (auto w = co_await to.write(std::span<const std::uint8_t>(buffer.data(), *n)); !w) throw std::system_error(w.error());
      if (auto f = co_await to.flush(); !f) throw std::system_error(f.error());
    }
  };
  try {
    co_await (one_way(a, b) && one_way(b, a));
  } catch (const std::exception&) {
    // The failure of either side ends the copy; the stream just ends.
  }
}

asio::awaitable<ProtoResult<void>> serve_request(std::shared_ptr<ByteStream> stream, std::uint8_t opening_version,
                                                 StreamDeadline deadline, std::shared_ptr<RelayServerState> state,
                                                 SourceKey source_key, ConnectionHandle connection) {
  auto& s = *stream;
  auto auth = co_await negotiate(deadline, read_peer_auth(s));
  if (!auth) co_return co_await refuse(s, *state, opening_version, RejectReason::BadRequest);
  auto peer = verify_peer_auth(*auth, static_cast<std::uint64_t>(std::max<std::int64_t>(unix_now(), 0)));
  if (!peer) co_return co_await refuse(s, *state, opening_version, RejectReason::Unauthorized);
  // Held until this request ends, whatever happens next.
  auto permit = RateLimiter::try_acquire(state->rate_limiter, source_key, peer->account_digest);
  if (!permit) co_return co_await refuse(s, *state, opening_version, RejectReason::RateLimited);

  bool anchor_offered = false;
  std::optional<RelayRequest> request;
  while (!request) {
    auto header = co_await negotiate(deadline, read_header(s));
    if (!header) co_return co_await refuse(s, *state, opening_version, RejectReason::BadRequest);
    if (header->type != static_cast<std::uint8_t>(MessageType::Anchor) || header->version != 4) {
      auto body = co_await negotiate(deadline, read_request_body(s, *header));
      if (!body) co_return co_await refuse(s, *state, opening_version, RejectReason::BadRequest);
      request = std::move(*body);
      break;
    }
    if (anchor_offered) co_return co_await refuse(s, *state, opening_version, RejectReason::BadRequest);
    anchor_offered = true;
    auto anchor = co_await negotiate(deadline, read_account_anchor(s));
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
  if (auto* connect = std::get_if<ConnectRequest>(&*request))
    co_return co_await serve_connect(stream, opening_version, *state, std::move(*connect));
  if (auto* extend = std::get_if<ExtendRequest>(&*request))
    co_return co_await serve_extend(stream, opening_version, state, *extend);
  co_return co_await serve_park(stream, opening_version, *state, std::move(std::get<ParkRequest>(*request)),
                                std::move(connection));
}

namespace {

// The onion layer's start: `Open` accepted, the TLS handshake, then the inner opening
// `Hello` header, all under the stream's deadline.
asio::awaitable<void> serve_onion(std::shared_ptr<core::net::quic::QuicStream> stream, StreamDeadline deadline,
                                  std::shared_ptr<RelayServerState> state, SourceKey source_key,
                                  ConnectionHandle connection) {
  if (!co_await write_status_reply(*stream, 4, std::nullopt)) co_return;
  const auto executor = co_await asio::this_coro::executor;
  auto accepted = co_await before(deadline, OnionLayer::accept(executor, stream, state->inner_tls));
  if (!accepted || !*accepted) co_return;  // no byte more: the handshake did not finish
  std::shared_ptr<OnionLayer> layer = **accepted;
  auto inner_version = co_await negotiate(deadline, read_u8(*layer));
  std::uint8_t reply = 3;
  bool hello = false;
  if (inner_version && (*inner_version == 3 || *inner_version == 4)) {
    auto inner_type = co_await negotiate(deadline, read_u8(*layer));
    if (inner_type) {
      reply = *inner_version;
      hello = *inner_type == static_cast<std::uint8_t>(MessageType::Hello);
    }
  }
  if (hello) {
    (void)co_await serve_request(layer, reply, deadline, state, source_key, std::move(connection));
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
  auto version = co_await negotiate(deadline, read_u8(*stream));
  if (!version || (*version != 3 && *version != 4)) {
    (void)co_await refuse(*stream, *state, 3, RejectReason::BadRequest);
    (void)co_await stream->shutdown();
    co_return;
  }
  auto type = co_await negotiate(deadline, read_u8(*stream));
  if (!type) {
    (void)co_await refuse(*stream, *state, 3, RejectReason::BadRequest);
  } else if (*type == static_cast<std::uint8_t>(MessageType::Hello)) {
    (void)co_await serve_request(stream, *version, deadline, state, source_key, std::move(connection));
  } else if (*type == static_cast<std::uint8_t>(MessageType::Open) && *version == 4) {
    co_await serve_onion(stream, deadline, state, source_key, std::move(connection));
    co_return;  // the layer's shutdown finished the stream below
  } else {
    (void)co_await refuse(*stream, *state, *version, RejectReason::BadRequest);
  }
  (void)co_await stream->shutdown();
}

}  // namespace venlox::relay
