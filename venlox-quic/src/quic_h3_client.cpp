/*
 * Runs the client end of one HTTP/3 connection on top of the shared QuicH3Conn machinery.
 * start_client builds the TLS session and the QUIC connection and must succeed before the request
 * methods, since they work on conn_. With a stored ticket, HTTP/3 starts there and requests can
 * leave as early data; otherwise on_handshake_completed starts it. submit_request parks the body
 * in outgoing_, read_body hands it to nghttp3, and on_stream_close lets it go. Tickets flow the
 * other way: on_ticket writes them into sessions_, where a later start_client for the same host
 * and port finds them.
 */
#include "venlox/quic/quic_h3_client.hpp"

#include <algorithm>
#include <array>

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace venlox::quic {

namespace {

// TLS 1.3 only, the ciphers QUIC allows. GnuTLS cannot take a new key-exchange group, so
// QUIC offers X25519 first (no hybrid group on this path).
constexpr const char* kClientPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

// A colon marks an IPv6 address, and a host of digits and dots alone counts as IPv4, while
// "4.example" fails at the e. An empty host passes too, so no server name is sent for it.
bool is_ip_literal(std::string_view host) {
  return host.find(':') != std::string_view::npos || host.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

QuicH3Client::QuicH3Client(boost::asio::any_io_executor executor, SendDatagram send)
    : QuicH3Conn(std::move(executor), std::move(send)) {}

// Called by GnuTLS during the handshake; anything but 0 aborts it. The chain keeps the order the
// server sent, its own certificate first. With no certificate presented the loop does not run, and
// server_chain_accepted must be the one to refuse the empty chain.
int QuicH3Client::verify_certificate(gnutls_session_t session) {
  auto* self = static_cast<QuicH3Client*>(of_session(session));
  unsigned int count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
  std::vector<crypto::Bytes> chain;
  for (unsigned i = 0; i < count; ++i) chain.emplace_back(peers[i].data, peers[i].data + peers[i].size);
  return self->server_chain_accepted(chain) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

// Each exit returns 0, so a ticket that cannot be kept costs a later connection its early start
// but does not break this one. The POST test matters because the session data holds the ticket
// only once GnuTLS has processed the message.
int QuicH3Client::on_ticket(gnutls_session_t session, unsigned type, unsigned when, unsigned, const gnutls_datum_t*) {
  if (type != GNUTLS_HANDSHAKE_NEW_SESSION_TICKET || when != GNUTLS_HOOK_POST) return 0;
  auto* self = static_cast<QuicH3Client*>(of_session(session));
  gnutls_datum_t data{};
  if (gnutls_session_get_data2(session, &data) != 0) return 0;
  StoredSession stored;
  stored.ticket.assign(data.data, data.data + data.size);
  gnutls_free(data.data);
  std::array<std::uint8_t, 256> params;
  // Early data has to respect the limits the server granted last time, so its transport parameters
  // are kept beside the ticket. If they cannot be encoded the field stays empty, and start_client
  // then makes no early attempt.
  const ngtcp2_ssize n = ngtcp2_conn_encode_0rtt_transport_params(self->conn_, params.data(), params.size());
  if (n > 0) stored.transport_params.assign(params.begin(), params.begin() + n);
  std::lock_guard lock(self->sessions_->mutex);
  self->sessions_->sessions[self->ticket_key_] = std::move(stored);
  return 0;
}

std::expected<std::vector<std::uint8_t>, std::string> QuicH3Client::start_client(ClientStart start) {
  sessions_ = std::move(start.sessions);
  // Host "a.example" with port 443 gives "a.example|443", the key that on_ticket stores under.
  ticket_key_ = start.host + "|" + std::to_string(start.server.port());
  const std::string& host = start.host;

  if (gnutls_certificate_allocate_credentials(&credentials_) != 0) return std::unexpected("TLS credentials");
  gnutls_certificate_set_verify_function(credentials_, verify_certificate);
  if (gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
      gnutls_priority_set_direct(tls_, kClientPriority, nullptr) != 0 ||
      ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) {
    return std::unexpected("TLS session set-up failed");
  }
  // The static callbacks find the object through this pointer (of_session), and ngtcp2's crypto
  // helpers read the same reference, so it has to be set before the handshake begins.
  gnutls_session_set_ptr(tls_, &conn_ref_);
  gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credentials_);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  if (!is_ip_literal(host)) gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, host.data(), host.size());
  gnutls_handshake_set_hook_function(tls_, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST, on_ticket);

  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  scid.datalen = kSourceIdLength;
  quic_random({dcid.data, dcid.datalen});
  quic_random({scid.data, scid.datalen});
  SocketAddress local = SocketAddress::from(start.local);
  SocketAddress remote = SocketAddress::from(start.server);
  ngtcp2_path path{local.addr(), remote.addr(), nullptr};
  ngtcp2_callbacks callbacks = base_callbacks();
  callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
  callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, path);
  const int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                        &params, nullptr, static_cast<QuicH3Conn*>(this));
  if (rv != 0) return std::unexpected(std::string("QUIC connect: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);

  if (start.try_early_data) {
    std::optional<StoredSession> stored;
    {
      std::lock_guard lock(sessions_->mutex);
      auto it = sessions_->sessions.find(ticket_key_);
      if (it != sessions_->sessions.end()) stored = it->second;
    }
    // Order matters: the restored parameters give the stream credit that start_h3_session needs
    // for its three streams, as no handshake has granted any yet. The entry was copied, so the
    // lock is not held meanwhile.
    if (stored && !stored->transport_params.empty()) {
      gnutls_datum_t ticket{stored->ticket.data(), static_cast<unsigned>(stored->ticket.size())};
      if (gnutls_session_set_data(tls_, ticket.data, ticket.size) == 0 &&
          ngtcp2_conn_decode_and_set_0rtt_transport_params(conn_, stored->transport_params.data(),
                                                           stored->transport_params.size()) == 0 &&
          start_h3_session(false)) {
        early_attempt_ = true;
      }
    }
  }
  return std::vector<std::uint8_t>(scid.data, scid.data + scid.datalen);
}

std::expected<std::int64_t, std::string> QuicH3Client::submit_request(const RequestFields& fields,
                                                                      const crypto::Bytes& body) {
  std::int64_t stream_id = -1;
  if (const int rv = ngtcp2_conn_open_bidi_stream(conn_, &stream_id, nullptr); rv != 0) {
    return std::unexpected(std::string(ngtcp2_strerror(rv)));
  }
  std::vector<nghttp3_nv> nva;
  for (const auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<const uint8_t*>(name.data()), reinterpret_cast<const uint8_t*>(value.data()),
                   name.size(), value.size(), NGHTTP3_NV_FLAG_NONE});
  }
  // The body is copied because nghttp3 asks for it when packets are written, after this call has
  // returned. An empty body passes no reader, so the request ends with its headers.
  outgoing_[stream_id].bytes = body;
  const nghttp3_data_reader reader = body_reader();
  if (const int rv = nghttp3_conn_submit_request(h3_, stream_id, nva.data(), nva.size(), body.empty() ? nullptr : &reader,
                                                 nullptr);
      rv != 0) {
    // Undoes both halves: the parked body, and the QUIC stream already opened, which would
    // otherwise keep one of the server's stream places.
    outgoing_.erase(stream_id);
    ngtcp2_conn_shutdown_stream(conn_, 0, stream_id, NGHTTP3_H3_REQUEST_CANCELLED);
    return std::unexpected(std::string(nghttp3_strerror(rv)));
  }
  return stream_id;
}

void QuicH3Client::cancel_request(std::int64_t stream_id) {
  // h3_ can be null here, as a refusal of early data deletes the HTTP/3 session. The parked body
  // stays until on_stream_close.
  if (h3_) nghttp3_conn_shutdown_stream_read(h3_, stream_id);
  ngtcp2_conn_shutdown_stream(conn_, 0, stream_id, NGHTTP3_H3_REQUEST_CANCELLED);
}

bool QuicH3Client::peer_silent_since(std::uint64_t since, std::chrono::nanoseconds limit) const {
  ngtcp2_conn_info info{};
  ngtcp2_conn_get_conn_info(conn_, &info);
  // With nothing in flight no acknowledgement is owed, so silence means nothing. Otherwise the
  // wait is at least three probe timeouts: a limit of 500 ms with a probe timeout of 200 ms gives
  // 600 ms. since has to lie in the past, because the subtraction is unsigned.
  if (info.bytes_in_flight == 0) return false;
  const auto longest = std::max<ngtcp2_duration>(limit.count(), 3 * ngtcp2_conn_get_pto(conn_));
  return quic_now() - std::max<ngtcp2_tstamp>(since, last_received()) > longest;
}

void QuicH3Client::set_keep_alive(std::optional<std::chrono::nanoseconds> interval) {
  ngtcp2_conn_set_keep_alive_timeout(conn_, interval ? static_cast<ngtcp2_duration>(interval->count()) : UINT64_MAX);
}

void QuicH3Client::on_handshake_completed() {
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
}

void QuicH3Client::on_early_data_rejected() { early_rejected_ = true; }

void QuicH3Client::on_stream_close(std::int64_t stream_id, std::uint64_t) { outgoing_.erase(stream_id); }

nghttp3_ssize QuicH3Client::read_body(std::int64_t stream_id, nghttp3_vec* vec, std::size_t, std::uint32_t* flags) {
  // The whole body goes out as one slice with the end flag set, so a second call finds given and
  // returns 0, which with that flag means the end. The slice points into outgoing_, so those bytes
  // must neither change nor go before the stream closes.
  auto it = outgoing_.find(stream_id);
  *flags |= NGHTTP3_DATA_FLAG_EOF;
  if (it == outgoing_.end() || it->second.given || it->second.bytes.empty()) return 0;
  it->second.given = true;
  vec[0].base = it->second.bytes.data();
  vec[0].len = it->second.bytes.size();
  return 1;
}

}  // namespace venlox::quic
