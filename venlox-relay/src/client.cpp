/*
 * Dials a target through a chain of relays. relay_dial resolves the hops and connects to the first
 * over QUIC; then a loop greets the hop at the end of the current stream and either extends to the
 * next, wrapping the stream in an onion layer, or asks the last hop to connect to the target. Each
 * hop must show its pinned certificate. The first failure ends the dial and comes back as a
 * CoreError.
 */
#include "venlox/relay/client.hpp"

#include <charconv>
#include <chrono>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "venlox/core/runtime.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/crypto/mldsa_public_key.hpp"
#include "venlox/crypto/mldsa_sign.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/relay/onion.hpp"
#include "venlox/relay/pinned_verifier.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::relay {

namespace asio = boost::asio;
namespace quic = core::net::quic;
using asio::ip::tcp;
using core::CoreError;

namespace {

// The address comes from a TCP resolver, but its IP and port are used for QUIC over UDP on the
// first hop and in Extend requests for later ones.
struct ResolvedHop {
  crypto::Bytes cert;
  tcp::endpoint address;
};

CoreError dial_error(std::string text) { return CoreError::message(std::move(text)); }
// Keeps the ProtoError itself inside the CoreError, where dial_error carries only text, so a
// caller can still examine what went wrong on the link.
CoreError link_error(ProtoError error) { return CoreError::other(std::make_shared<ProtoError>(std::move(error))); }

// "host:port" or "[v6]:port" into its two parts; none without a port.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view addr) {
  // The last colon is the one before the port, also in "[v6]:port". "relay.test:443" gives
  // "relay.test" and "443", while "relay.test:" is refused.
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size()) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{std::string(host), std::string(addr.substr(colon + 1))};
}

// The first address the system resolver gives for the hop, or the dial's error text.
std::expected<tcp::endpoint, std::string> resolve_hop(asio::thread_pool& blocking, const std::string& addr) {
  auto parts = split_host_port(addr);
  if (!parts) return std::unexpected(fmt::format("overlay: resolve relay {}: invalid socket address syntax", addr));
  tcp::resolver resolver(blocking);
  boost::system::error_code ec;
  // Blocks the calling thread, which is why relay_dial runs it on the blocking pool. With
  // numeric_service a port such as "https" is an error and is not looked up.
  auto results = resolver.resolve(parts->first, parts->second, tcp::resolver::numeric_service, ec);
  if (ec) return std::unexpected(fmt::format("overlay: resolve relay {}: {}", addr, ec.message()));
  if (results.empty()) return std::unexpected(fmt::format("overlay: relay {} did not resolve", addr));
  return results.begin()->endpoint();
}

std::string tcp_address_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  // The brackets keep the colons of the address apart from the one before the port.
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The QUIC connection to the first hop, its handshake done; the endpoint is the dial's own.
struct FirstHop {
  std::shared_ptr<quic::QuicStreamEndpoint> endpoint;
  std::shared_ptr<quic::QuicConnection> connection;
  // A starting value only; connect_first_hop replaces it with the negotiated version.
  std::uint8_t version = 4;
};

asio::awaitable<core::CoreResult<FirstHop>> connect_first_hop(const ResolvedHop& hop, std::size_t hop_count) {
  const auto executor = co_await asio::this_coro::executor;
  // The local socket must be of the same address family as the hop, since a v4 socket cannot reach
  // a v6 address. Port 0 lets the system choose.
  const quic::udp::endpoint local(hop.address.address().is_v6()
                                      ? asio::ip::address(asio::ip::address_v6::any())
                                      : asio::ip::address(asio::ip::address_v4::any()),
                                  0);
  auto endpoint = quic::QuicStreamEndpoint::bind(executor, local);
  if (!endpoint) co_return std::unexpected(dial_error(endpoint.error()));
  FirstHop first{.endpoint = *endpoint, .connection = nullptr};

  quic::QuicStreamSettings settings;
  // Both versions are offered, the newer one first, and the relay's choice is read back after the
  // handshake.
  settings.alpn = {std::string(kAlpnRelayV4), std::string(kAlpnRelayV3)};
  // The keep-alive traffic holds a quiet circuit open, which works only while its interval is
  // shorter than the idle limit.
  settings.idle_timeout = kCircuitSilenceLimit;
  settings.keep_alive = kCircuitKeepAlive;
  // The relay is recognised by its pinned certificate, so the server name sent below can be the
  // same constant for every relay.
  auto check = certificate_check(pinned_server_cert_verifier(hop.cert));
  const quic::udp::endpoint server(hop.address.address(), hop.address.port());
  auto connecting = first.endpoint->connect(server, std::move(settings), std::move(check),
                                            std::string(kOnionServerName));
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::unexpected(dial_error(connection.error()));
  first.connection = *connection;
  auto shaking = first.connection->handshake();
  auto shaken = co_await std::move(shaking);
  if (!shaken) {
    // Named, so a refused send says which relay did not answer.
    co_return std::unexpected(
        dial_error(fmt::format("relay {} handshake failed: {}", tcp_address_text(hop.address), shaken.error())));
  }

  auto info_call = first.connection->info();
  const auto info = co_await std::move(info_call);
  if (info.alpn.empty()) co_return std::unexpected(dial_error("relay negotiated no ALPN"));
  const auto version = relay_version_from_alpn(info.alpn);
  if (!version) {
    co_return std::unexpected(
        dial_error("relay negotiated an unsupported protocol: " + text::utf8_lossy(info.alpn)));
  }
  // Refused before a stream is opened: a path of one hop goes on under version 3, while a path of
  // three ends here.
  if (*version == 3 && hop_count > 1) {
    co_return std::unexpected(dial_error(
        fmt::format("relay {} speaks wire v{}; multi-hop needs v{}", tcp_address_text(hop.address), 3, 4)));
  }
  first.version = *version;
  co_return first;
}

// Hello for the hop the stream now reaches.
asio::awaitable<core::CoreResult<void>> send_hello(ByteStream& stream, std::uint8_t version,
                                                   const RelayIdentity& identity) {
  // Built anew at each call, so every hop gets its own nonce, timestamp and signature.
  auto auth = build_relay_auth(identity);
  if (!auth) co_return std::unexpected(dial_error(auth.error()));
  auto writing = write_hello(stream, version, *auth);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(link_error(std::move(written.error())));
  co_return core::CoreResult<void>{};
}

// Extend towards `next`, then the onion layer to it through the current hop.
asio::awaitable<core::CoreResult<std::shared_ptr<ByteStream>>> extend_to(std::shared_ptr<ByteStream> current,
                                                                         const ResolvedHop& next) {
  // Carries the address resolved by this side, so the current hop is given no name to look up. The
  // fingerprint, taken from the digest of the pinned certificate, tells it which relay to expect
  // there.
  ExtendRequest request{.address = next.address.address(), .port = next.address.port()};
  const auto digest = crypto::hash(crypto::HashAlg::Sha256, next.cert);
  std::copy_n(digest.begin(), request.fingerprint.size(), request.fingerprint.begin());
  auto writing = write_extend(*current, request);
  if (auto written = co_await std::move(writing); !written) co_return std::unexpected(link_error(written.error()));
  // The reply must be read off the stream before the layer starts, or the layer's handshake would
  // take its bytes for its own.
  auto reading = read_status_reply(*current);
  if (auto reply = co_await std::move(reading); !reply) co_return std::unexpected(link_error(reply.error()));

  const auto executor = co_await asio::this_coro::executor;
  // The layer takes over this reference to the stream below. The handshake runs through the
  // current hop but is checked against the next hop's certificate.
  auto layering = OnionLayer::connect(executor, std::move(current),
                                      certificate_check(pinned_server_cert_verifier(next.cert)));
  auto layer = co_await std::move(layering);
  if (!layer) co_return std::unexpected(dial_error("onion layer handshake to pinned hop failed: " + layer.error()));
  co_return std::shared_ptr<ByteStream>(*layer);
}

asio::awaitable<core::CoreResult<void>> connect_target(ByteStream& stream, std::uint8_t version,
                                                       const std::string& host, std::uint16_t port) {
  // The request outlives the write (the coroutine keeps a reference to it).
  const ConnectRequest request{host, port};
  auto writing = write_connect(stream, version, request);
  if (auto written = co_await std::move(writing); !written) co_return std::unexpected(link_error(written.error()));
  // The reply comes ahead of the target's data, so it must be consumed here before the stream is
  // handed to the caller.
  auto reading = read_status_reply(stream);
  if (auto reply = co_await std::move(reading); !reply) co_return std::unexpected(link_error(reply.error()));
  co_return core::CoreResult<void>{};
}

}  // namespace

std::expected<void, std::string> check_hop_count(std::size_t hops) {
  // Ruling out an empty path also lets relay_dial use front() and size() - 1 without further
  // tests.
  if (hops == 0) return std::unexpected(std::string("circuit has no hops"));
  if (hops > MAX_CIRCUIT_HOPS) {
    return std::unexpected(fmt::format("circuit of {} hops exceeds the {}-hop cap", hops, MAX_CIRCUIT_HOPS));
  }
  return {};
}

std::optional<std::uint8_t> relay_version_from_alpn(std::string_view alpn) {
  // Only the two known names get past this line, so the digits after the last slash are parsed
  // without looking at the result.
  if (alpn != kAlpnRelayV4 && alpn != kAlpnRelayV3) return std::nullopt;
  const auto number = alpn.substr(alpn.rfind('/') + 1);
  std::uint8_t version = 0;
  std::from_chars(number.data(), number.data() + number.size(), version);
  return version;
}

std::expected<PeerAuth, std::string> build_relay_auth(const RelayIdentity& identity) {
  PeerAuth auth;
  // Without random bytes no auth is built, rather than one with a predictable nonce.
  if (auto drawn = crypto::random_fill(auth.nonce); !drawn) {
    return std::unexpected("nonce rng: " + std::string(crypto::crypto_error_name(drawn.error())));
  }
  auth.timestamp = unix_seconds_now();
  // The statement is signed with the same timestamp and nonce that travel in auth. Changing either
  // field after this line would leave the signature over other values.
  const std::string statement = auth_statement(identity.user_id, identity.device_id, auth.timestamp, auth.nonce);
  auth.mldsa_device_pub = crypto::mldsa::public_key_of(identity.device_signer);
  auth.signature = crypto::mldsa_sign(identity.device_signer, crypto::as_bytes(statement));
  auth.user_id = identity.user_id;
  auth.device_id = identity.device_id;
  auth.ed25519_device_pub = identity.device_ed25519_pub;
  auth.account_id_pub = identity.account_pub;
  auth.cert_identity_version = identity.cert_identity_version;
  auth.cert_issued_at = static_cast<std::uint64_t>(identity.issued_at);
  auth.cert_signature = identity.cert_signature;
  return auth;
}

// The path, identity and host are taken by value because the coroutine outlives the call that
// starts it. The pool is only referenced and must last until the dial ends.
asio::awaitable<DialResult> relay_dial(asio::thread_pool& blocking, RelayPath path, SharedRelayIdentity identity,
                                       std::string host, std::uint16_t port) {
  const std::vector<PathHop> hops = path_hops(path);
  // Before any lookup: a path over the cap must not hold the blocking pool for its names.
  if (auto counted = check_hop_count(hops.size()); !counted) co_return std::unexpected(dial_error(counted.error()));
  std::vector<ResolvedHop> resolved;
  resolved.reserve(hops.size());
  // One lookup after another, all before the first connection: a bad name at the last hop ends the
  // dial without any relay being contacted.
  for (const PathHop& hop : hops) {
    // addr is copied into the task, which runs on a thread of the blocking pool.
    auto resolving = core::on_blocking_pool(blocking, [&blocking, addr = hop.addr] { return resolve_hop(blocking, addr); });
    auto address = co_await std::move(resolving);
    if (!address) co_return std::unexpected(dial_error(address.error()));
    resolved.push_back(ResolvedHop{hop.cert, *address});
  }

  auto connecting = connect_first_hop(resolved.front(), resolved.size());
  auto first = co_await std::move(connecting);
  if (!first) co_return std::unexpected(std::move(first.error()));
  auto opening = first->connection->open_stream();
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(dial_error(opened.error()));

  std::shared_ptr<ByteStream> current = *opened;
  // With three hops, round 0 greets the first and extends to the second, round 1 does the same one
  // layer further in, and round 2 greets the third and sends the target. That makes two onion
  // layers on one QUIC stream.
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    // The version of the first hop serves for all: on a longer path it can only be 4, because
    // connect_first_hop refuses 3 there.
    auto greeting = send_hello(*current, first->version, *identity);
    if (auto greeted = co_await std::move(greeting); !greeted) co_return std::unexpected(std::move(greeted.error()));
    if (i + 1 < resolved.size()) {
      auto extending = extend_to(current, resolved[i + 1]);
      auto layer = co_await std::move(extending);
      if (!layer) co_return std::unexpected(std::move(layer.error()));
      // From here on, what is written passes through the new layer and is meant for the next hop.
      current = std::move(*layer);
    } else {
      auto requesting = connect_target(*current, first->version, host, port);
      if (auto accepted = co_await std::move(requesting); !accepted)
        co_return std::unexpected(std::move(accepted.error()));
    }
  }
  // Hands over ownership of everything below the stream. One hop means 0 onion layers, three hops
  // mean 2.
  co_return std::make_unique<CircuitStream>(std::move(first->endpoint), std::move(first->connection),
                                            std::move(current), resolved.size() - 1);
}

asio::awaitable<DialResult> CircuitDialer::dial(RelayPath path, SharedRelayIdentity identity, std::string host,
                                                std::uint16_t port) {
  // Passes the dialer's pool by reference, so that pool must still exist when the awaited dial
  // finishes.
  auto dialing = relay_dial(*blocking_, std::move(path), std::move(identity), std::move(host), port);
  co_return co_await std::move(dialing);
}

}  // namespace venlox::relay
