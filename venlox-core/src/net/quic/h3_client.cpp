#include "venlox/core/net/quic/h3_client.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace venlox::core::net::quic {

namespace asio = boost::asio;

namespace {

// TLS 1.3 only, the ciphers QUIC allows. GnuTLS cannot take a new key-exchange group, so
// QUIC offers X25519 first (no hybrid group on this path).
constexpr const char* kClientPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

constexpr std::size_t kClientIdLength = 17;

std::string id_key(std::span<const std::uint8_t> id) { return std::string(id.begin(), id.end()); }

bool is_ip_literal(std::string_view host) {
  return host.find(':') != std::string_view::npos || host.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

// ---- endpoint ----

QuicEndpoint::QuicEndpoint(Strand strand, udp::socket socket, bool ipv6)
    : strand_(std::move(strand)), ipv6_(ipv6), socket_(std::make_shared<udp::socket>(std::move(socket))) {
  boost::system::error_code ignored;
  local_ = socket_->local_endpoint(ignored);
}

QuicEndpoint::~QuicEndpoint() {
  boost::system::error_code ignored;
  socket_->close(ignored);
}

std::expected<std::shared_ptr<QuicEndpoint>, std::string> QuicEndpoint::bind(Strand strand, bool ipv6) {
  boost::system::error_code error;
  udp::socket socket(strand);
  socket.open(ipv6 ? udp::v6() : udp::v4(), error);
  if (!error) socket.bind(udp::endpoint(ipv6 ? udp::v6() : udp::v4(), 0), error);
  if (error) return std::unexpected(error.message());
  auto endpoint = std::shared_ptr<QuicEndpoint>(new QuicEndpoint(std::move(strand), std::move(socket), ipv6));
  endpoint->start_receiving();
  return endpoint;
}

QuicH3Conn::SendDatagram QuicEndpoint::sender() {
  return [socket = socket_](const udp::endpoint& remote, std::span<const std::uint8_t> datagram) {
    boost::system::error_code ignored;  // a lost datagram is QUIC's to recover
    socket->send_to(asio::buffer(datagram.data(), datagram.size()), remote, 0, ignored);
  };
}

void QuicEndpoint::start_receiving() {
  asio::co_spawn(
      strand_,
      [weak = weak_from_this(), socket = socket_]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buffer(65536);
        for (;;) {
          udp::endpoint from;
          auto [error, n] = co_await socket->async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
          if (error == asio::error::operation_aborted || !socket->is_open()) co_return;
          if (error) continue;
          auto self = weak.lock();
          if (!self) co_return;
          ngtcp2_version_cid vc;
          if (ngtcp2_pkt_decode_version_cid(&vc, buffer.data(), n, kClientIdLength) != 0) continue;
          auto it = self->routes_.find(id_key({vc.dcid, vc.dcidlen}));
          if (it == self->routes_.end()) continue;
          auto conn = it->second;  // on_datagram may unroute it
          conn->on_datagram(from, {buffer.data(), n});
        }
      },
      asio::detached);
}

void QuicEndpoint::route(std::span<const std::uint8_t> id, std::shared_ptr<QuicH3Conn> conn) {
  routes_[id_key(id)] = std::move(conn);
}

void QuicEndpoint::unroute(const QuicH3Conn* conn) {
  std::erase_if(routes_, [conn](const auto& entry) { return entry.second.get() == conn; });
}

std::expected<void, std::string> QuicEndpoint::rebind() {
  boost::system::error_code error;
  udp::socket fresh(strand_);
  fresh.open(ipv6_ ? udp::v6() : udp::v4(), error);
  if (!error) fresh.bind(udp::endpoint(ipv6_ ? udp::v6() : udp::v4(), 0), error);
  if (error) return std::unexpected(error.message());
  socket_->close(error);
  socket_ = std::make_shared<udp::socket>(std::move(fresh));
  local_ = socket_->local_endpoint(error);
  start_receiving();
  std::vector<std::shared_ptr<QuicH3Conn>> moved;
  for (auto& [id, conn] : routes_) {
    if (std::find(moved.begin(), moved.end(), conn) == moved.end()) moved.push_back(conn);
  }
  // A connection that cannot take the new path (no spare connection ID, say) is closed
  // rather than left on a socket that no longer exists; the pool then replaces it.
  for (auto& conn : moved) {
    if (!conn->migrate(local_, sender())) conn->close(0, "");
  }
  return {};
}

// ---- client connection ----

H3ClientConn::H3ClientConn(std::shared_ptr<QuicEndpoint> endpoint, std::shared_ptr<const ServerVerifier> verifier,
                           std::string host)
    : QuicH3Conn(endpoint->strand(), endpoint->sender()),
      endpoint_(std::move(endpoint)),
      verifier_(std::move(verifier)),
      host_(std::move(host)) {}

int H3ClientConn::verify_certificate(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<H3ClientConn*>(static_cast<QuicH3Conn*>(ref->user_data));
  unsigned int count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
  std::vector<crypto::Bytes> chain;
  for (unsigned i = 0; i < count; ++i) chain.emplace_back(peers[i].data, peers[i].data + peers[i].size);
  return server_certificate_accepted(*self->verifier_, chain, self->host_) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

int H3ClientConn::on_ticket(gnutls_session_t session, unsigned type, unsigned when, unsigned, const gnutls_datum_t*) {
  if (type != GNUTLS_HANDSHAKE_NEW_SESSION_TICKET || when != GNUTLS_HOOK_POST) return 0;
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<H3ClientConn*>(static_cast<QuicH3Conn*>(ref->user_data));
  gnutls_datum_t data{};
  if (gnutls_session_get_data2(session, &data) != 0) return 0;
  StoredSession stored;
  stored.ticket.assign(data.data, data.data + data.size);
  gnutls_free(data.data);
  std::array<std::uint8_t, 256> params;
  const ngtcp2_ssize n = ngtcp2_conn_encode_0rtt_transport_params(self->conn_, params.data(), params.size());
  if (n > 0) stored.transport_params.assign(params.begin(), params.begin() + n);
  std::lock_guard lock(self->sessions_->mutex);
  self->sessions_->sessions[self->ticket_key_] = std::move(stored);
  return 0;
}

std::expected<std::shared_ptr<H3ClientConn>, std::string> H3ClientConn::connect(
    std::shared_ptr<QuicEndpoint> endpoint, std::shared_ptr<const ServerVerifier> verifier, std::string host,
    const udp::endpoint& server, bool try_early_data, std::shared_ptr<TlsSessionCache> sessions) {
  auto self = std::shared_ptr<H3ClientConn>(new H3ClientConn(endpoint, std::move(verifier), host));
  self->sessions_ = std::move(sessions);
  self->ticket_key_ = host + "|" + std::to_string(server.port());

  if (gnutls_certificate_allocate_credentials(&self->credentials_) != 0) return std::unexpected("TLS credentials");
  gnutls_certificate_set_verify_function(self->credentials_, verify_certificate);
  if (gnutls_init(&self->tls_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
      gnutls_priority_set_direct(self->tls_, kClientPriority, nullptr) != 0 ||
      ngtcp2_crypto_gnutls_configure_client_session(self->tls_) != 0) {
    return std::unexpected("TLS session set-up failed");
  }
  gnutls_session_set_ptr(self->tls_, &self->conn_ref_);
  gnutls_credentials_set(self->tls_, GNUTLS_CRD_CERTIFICATE, self->credentials_);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  gnutls_alpn_set_protocols(self->tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  if (!is_ip_literal(host)) gnutls_server_name_set(self->tls_, GNUTLS_NAME_DNS, host.data(), host.size());
  gnutls_handshake_set_hook_function(self->tls_, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST, on_ticket);

  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  scid.datalen = kClientIdLength;
  quic_random({dcid.data, dcid.datalen});
  quic_random({scid.data, scid.datalen});
  SocketAddress local = SocketAddress::from(endpoint->local());
  SocketAddress remote = SocketAddress::from(server);
  ngtcp2_path path{local.addr(), remote.addr(), nullptr};
  ngtcp2_callbacks callbacks = base_callbacks();
  callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
  callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params);
  const int rv = ngtcp2_conn_client_new(&self->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                        &params, nullptr, self.get());
  if (rv != 0) return std::unexpected(std::string("QUIC connect: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(self->conn_, self->tls_);

  if (try_early_data) {
    std::optional<StoredSession> stored;
    {
      std::lock_guard lock(self->sessions_->mutex);
      auto it = self->sessions_->sessions.find(self->ticket_key_);
      if (it != self->sessions_->sessions.end()) stored = it->second;
    }
    if (stored && !stored->transport_params.empty()) {
      gnutls_datum_t ticket{stored->ticket.data(), static_cast<unsigned>(stored->ticket.size())};
      if (gnutls_session_set_data(self->tls_, ticket.data, ticket.size) == 0 &&
          ngtcp2_conn_decode_and_set_0rtt_transport_params(self->conn_, stored->transport_params.data(),
                                                           stored->transport_params.size()) == 0 &&
          self->start_h3_session(false)) {
        self->early_attempt_ = true;
      }
    }
  }
  endpoint->route({scid.data, scid.datalen}, self);
  self->flush();
  if (self->is_closed()) return std::unexpected(self->close_reason().value_or("QUIC connect failed"));
  return self;
}

void H3ClientConn::notify() {
  for (auto* timer : waiters_) timer->cancel();
}

namespace {

// A waiter's timer is listed for notify() exactly while the waiting frame holds it: a wait
// that ends by an exception or by its frame being destroyed unlists it as well, so a later
// notify() never touches a timer that is gone.
class ListedWaiter {
 public:
  ListedWaiter(std::vector<asio::steady_timer*>& waiters, asio::steady_timer& timer) : waiters_(waiters), timer_(&timer) {
    waiters_.push_back(timer_);
  }
  ~ListedWaiter() { std::erase(waiters_, timer_); }
  ListedWaiter(const ListedWaiter&) = delete;
  ListedWaiter& operator=(const ListedWaiter&) = delete;

 private:
  std::vector<asio::steady_timer*>& waiters_;
  asio::steady_timer* timer_;
};

}  // namespace

template <class Ready>
asio::awaitable<bool> H3ClientConn::wait_until(Ready ready, std::chrono::steady_clock::time_point deadline,
                                               std::optional<std::int64_t> watched) {
  auto self = shared_from_this();  // the waiter list outlives the wait
  while (!ready()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    asio::steady_timer timer(executor(), watched ? std::min(deadline, now + kPeerCheck) : deadline);
    const ListedWaiter listed(waiters_, timer);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!watched || ready()) continue;
    auto it = streams_.find(*watched);
    if (it != streams_.end() && peer_gone_since(it->second.submitted)) close(0, kPeerGone);
  }
  co_return true;
}

bool H3ClientConn::peer_gone_since(ngtcp2_tstamp since) const {
  if (!handshake_done_ || is_closed()) return false;
  ngtcp2_conn_info info{};
  ngtcp2_conn_get_conn_info(conn_, &info);
  if (info.bytes_in_flight == 0) return false;
  const auto limit = std::max<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(kPeerSilenceLimit).count(), 3 * ngtcp2_conn_get_pto(conn_));
  return quic_now() - std::max(since, last_received()) > limit;
}

void H3ClientConn::update_keep_alive() {
  if (is_closed()) return;
  const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(kKeepAlive).count();
  ngtcp2_conn_set_keep_alive_timeout(conn_, streams_.empty() ? UINT64_MAX : static_cast<ngtcp2_duration>(interval));
}

asio::awaitable<std::expected<void, std::string>> H3ClientConn::wait_handshake(
    std::chrono::steady_clock::time_point deadline) {
  auto self = std::static_pointer_cast<H3ClientConn>(shared_from_this());
  auto handshake_settled = [&] { return handshake_done_ || is_closed(); };
  const bool settled = co_await wait_until(handshake_settled, deadline);
  if (!settled) co_return std::unexpected(std::string("deadline has elapsed"));
  if (is_closed()) co_return std::unexpected(close_reason().value_or("connection closed"));
  co_return std::expected<void, std::string>{};
}

std::expected<std::int64_t, H3NotSent> H3ClientConn::submit(const HttpRequest& request, const UrlParts& url,
                                                            const crypto::Bytes& body) {
  if (is_closed()) return std::unexpected(H3NotSent{close_reason().value_or("connection closed")});
  if (!h3_) return std::unexpected(H3NotSent{"no HTTP/3 session"});
  std::int64_t stream_id = -1;
  if (const int rv = ngtcp2_conn_open_bidi_stream(conn_, &stream_id, nullptr); rv != 0) {
    return std::unexpected(H3NotSent{ngtcp2_strerror(rv)});
  }
  std::vector<std::pair<std::string, std::string>> fields;
  const std::string authority = url.default_port || !url.port ? url.host : url.host + ":" + std::to_string(*url.port);
  fields.emplace_back(":method", request.method);
  fields.emplace_back(":scheme", url.scheme);
  fields.emplace_back(":authority", authority);
  fields.emplace_back(":path", url.path_and_query);
  static constexpr std::string_view kNotCarried[] = {"host", "upgrade", "connection", "keep-alive", "proxy-connection",
                                                     "transfer-encoding", "content-length"};
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::find(std::begin(kNotCarried), std::end(kNotCarried), lower) != std::end(kNotCarried)) continue;
    fields.emplace_back(std::move(lower), value);
  }
  if (!body.empty() || request.method == "POST" || request.method == "PUT") {
    fields.emplace_back("content-length", std::to_string(body.size()));
  }
  std::vector<nghttp3_nv> nva;
  for (const auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<const uint8_t*>(name.data()), reinterpret_cast<const uint8_t*>(value.data()),
                   name.size(), value.size(), NGHTTP3_NV_FLAG_NONE});
  }
  streams_[stream_id].submitted = quic_now();
  outgoing_[stream_id].bytes = body;
  const nghttp3_data_reader reader = body_reader();
  if (const int rv = nghttp3_conn_submit_request(h3_, stream_id, nva.data(), nva.size(), body.empty() ? nullptr : &reader,
                                                 nullptr);
      rv != 0) {
    streams_.erase(stream_id);
    outgoing_.erase(stream_id);
    ngtcp2_conn_shutdown_stream(conn_, 0, stream_id, NGHTTP3_H3_REQUEST_CANCELLED);
    return std::unexpected(H3NotSent{nghttp3_strerror(rv)});
  }
  update_keep_alive();
  flush();
  return stream_id;
}

asio::awaitable<std::expected<H3ResponseHead, std::string>> H3ClientConn::response_head(
    std::int64_t stream_id, std::chrono::steady_clock::time_point deadline) {
  auto self = shared_from_this();
  auto settled = [&] {
    auto it = streams_.find(stream_id);
    return it == streams_.end() || it->second.head_done || it->second.error.has_value();
  };
  if (!co_await wait_until(settled, deadline, stream_id)) co_return std::unexpected(std::string("response timed out"));
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) co_return std::unexpected(std::string("stream closed"));
  if (!it->second.head_done) co_return std::unexpected(*it->second.error);
  co_return H3ResponseHead{it->second.status, it->second.headers};
}

asio::awaitable<std::expected<std::optional<crypto::Bytes>, BodyError>> H3ClientConn::next_chunk(
    std::int64_t stream_id, std::chrono::steady_clock::time_point deadline) {
  auto self = shared_from_this();
  auto settled = [&] {
    auto it = streams_.find(stream_id);
    return it == streams_.end() || !it->second.chunks.empty() || it->second.ended || it->second.error.has_value();
  };
  if (!co_await wait_until(settled, deadline, stream_id)) {
    co_return std::unexpected(BodyError{BodyError::Kind::TimedOut, "HTTP/3 body read timed out"});
  }
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) co_return std::optional<crypto::Bytes>{};
  Stream& stream = it->second;
  if (!stream.chunks.empty()) {
    crypto::Bytes chunk = std::move(stream.chunks.front());
    stream.chunks.pop_front();
    consume(stream_id, chunk.size());  // the reader took it: the server may send more
    co_return std::optional<crypto::Bytes>(std::move(chunk));
  }
  if (stream.error) {
    std::string text = "HTTP/3 body: " + *stream.error;
    streams_.erase(it);
    update_keep_alive();
    co_return std::unexpected(BodyError{BodyError::Kind::Other, std::move(text)});
  }
  streams_.erase(it);
  update_keep_alive();
  co_return std::optional<crypto::Bytes>{};
}

void H3ClientConn::abandon(std::int64_t stream_id) {
  if (streams_.erase(stream_id) == 0 || is_closed()) return;
  update_keep_alive();
  if (h3_) nghttp3_conn_shutdown_stream_read(h3_, stream_id);
  ngtcp2_conn_shutdown_stream(conn_, 0, stream_id, NGHTTP3_H3_REQUEST_CANCELLED);
  flush();
}

void H3ClientConn::on_handshake_completed() {
  handshake_done_ = true;
  if (early_attempt_ && !early_rejected_) {
    early_accepted_ = (gnutls_session_get_flags(tls_) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
    // GnuTLS tells of a refusal only now, and ngtcp2 learns of it only from us: left alone
    // it would resend the early streams in 1-RTT, so a request that the request path then
    // sends over TCP could arrive twice. Dropping them here also ends the HTTP/3 session
    // (early_data_rejected), so nothing more can start on it.
    if (!early_accepted_ && ngtcp2_conn_tls_early_data_rejected(conn_) != 0) on_early_data_rejected();
  }
  if (!early_attempt_ && !h3_) start_h3_session(false);
  notify();
}

void H3ClientConn::on_early_data_rejected() {
  early_rejected_ = true;
  for (auto& [id, stream] : streams_) {
    if (!stream.ended && !stream.error) stream.error = "early data rejected";
  }
  notify();
}

void H3ClientConn::on_new_source_id(std::span<const std::uint8_t> id) {
  if (auto endpoint = endpoint_.lock()) endpoint->route(id, shared_from_this());
}

void H3ClientConn::on_closed() {
  for (auto& [id, stream] : streams_) {
    if (!stream.ended && !stream.error) stream.error = close_reason().value_or("connection closed");
  }
  notify();
  // Leave the endpoint's table after the current datagram has been handled.
  asio::post(executor(), [weak_endpoint = endpoint_, self = shared_from_this()] {
    if (auto endpoint = weak_endpoint.lock()) endpoint->unroute(self.get());
  });
}

void H3ClientConn::on_header(std::int64_t stream_id, std::string_view name, std::string_view value) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end() || it->second.head_done) return;
  if (name == ":status") {
    std::uint16_t status = 0;
    std::from_chars(value.data(), value.data() + value.size(), status);
    it->second.status = status;
  } else if (!name.starts_with(':')) {
    it->second.headers.emplace_back(std::string(name), std::string(value));
  }
}

void H3ClientConn::on_end_headers(std::int64_t stream_id, bool fin) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  if (it->second.status >= 100 && it->second.status < 200) {  // an interim head: wait for the final one
    it->second.status = 0;
    it->second.headers.clear();
    return;
  }
  it->second.head_done = true;
  if (fin) it->second.ended = true;
  notify();
}

void H3ClientConn::on_body(std::int64_t stream_id, std::span<const std::uint8_t> data) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) {
    consume(stream_id, data.size());
    return;
  }
  it->second.chunks.emplace_back(data.begin(), data.end());
  notify();
}

void H3ClientConn::on_end_stream(std::int64_t stream_id) {
  auto it = streams_.find(stream_id);
  if (it != streams_.end()) it->second.ended = true;
  notify();
}

void H3ClientConn::on_stream_close(std::int64_t stream_id, std::uint64_t app_error_code) {
  outgoing_.erase(stream_id);
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  if (!it->second.ended && !it->second.error) {
    it->second.error = "stream closed with error code " + std::to_string(app_error_code);
  }
  notify();
}

nghttp3_ssize H3ClientConn::read_body(std::int64_t stream_id, nghttp3_vec* vec, std::size_t, std::uint32_t* flags) {
  auto it = outgoing_.find(stream_id);
  *flags |= NGHTTP3_DATA_FLAG_EOF;
  if (it == outgoing_.end() || it->second.given || it->second.bytes.empty()) return 0;
  it->second.given = true;
  vec[0].base = it->second.bytes.data();
  vec[0].len = it->second.bytes.size();
  return 1;
}

}  // namespace venlox::core::net::quic
