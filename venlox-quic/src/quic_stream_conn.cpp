/*
 * Carries plain byte streams over one QUIC connection, as client or server. A server reads a first
 * packet with read_server_attempt, answers with retry_packet or refusal_packet, or passes a
 * validated attempt to start_server. From then on on_datagram feeds ngtcp2, whose callbacks fill
 * the buffers and flags of each QuicStreamData and signal through changed(). Outgoing bytes move
 * from pending to chunks in flush and stay there until acknowledged. flush also arms the timer,
 * whose handler flushes again. mark_closed sets close, after which packets and timers have no
 * effect, so a close packet has to be sent before it.
 */
#include "venlox/quic/quic_stream_conn.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/post.hpp>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace venlox::quic {

namespace asio = boost::asio;

namespace {

// TLS 1.3 only, the ciphers QUIC allows. GnuTLS cannot take a new key-exchange group, so
// X25519 comes first here; the hybrid group rides in the TLS layers that streams carry.
constexpr const char* kStreamPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";
constexpr std::size_t kIdLength = QuicStreamConn::kIdLength;
constexpr std::size_t kMaxPacket = 1452;
constexpr std::size_t kBatchPackets = 32;  // packets handed to the kernel in one call
// A client that returns with its token later than this is treated like one without a token:
// read_server_attempt leaves validated false.
constexpr ngtcp2_duration kRetryTokenLifetime = 15 * NGTCP2_SECONDS;
// 2^62 - 1 is the largest value a QUIC variable-length integer can hold, so as a window it does
// not hold the peer back in practice.
constexpr std::uint64_t kUnlimited = (std::uint64_t{1} << 62) - 1;
constexpr std::size_t kReceiveChunk = 32 * 1024;  // what a stream's received bytes are kept in

std::string ccerr_text(const ngtcp2_ccerr& error) {
  return std::string(reinterpret_cast<const char*>(error.reason), error.reasonlen);
}

std::vector<std::uint8_t> id_bytes(const ngtcp2_cid& id) { return {id.data, id.data + id.datalen}; }

}  // namespace

// ---- the server's first answers ----

std::expected<std::shared_ptr<ServerCredentials>, std::string> ServerCredentials::load(const QuicServerIdentity& identity) {
  // The object has its owner before it is filled, so when the certificate or key is refused below,
  // the destructor frees the handle.
  auto credentials = std::shared_ptr<ServerCredentials>(new ServerCredentials());
  const gnutls_datum_t cert{const_cast<unsigned char*>(identity.certificate_der.data()),
                            static_cast<unsigned>(identity.certificate_der.size())};
  const gnutls_datum_t key{const_cast<unsigned char*>(identity.private_key_der.data()),
                           static_cast<unsigned>(identity.private_key_der.size())};
  if (gnutls_certificate_allocate_credentials(&credentials->handle_) != 0) return std::unexpected("TLS credentials");
  if (const int rv = gnutls_certificate_set_x509_key_mem2(credentials->handle_, &cert, &key, GNUTLS_X509_FMT_DER,
                                                          nullptr, GNUTLS_PKCS_PLAIN);
      rv < 0) {
    return std::unexpected(std::string("the server certificate or key is not usable: ") + gnutls_strerror(rv));
  }
  return credentials;
}

ServerCredentials::~ServerCredentials() {
  if (handle_) gnutls_certificate_free_credentials(handle_);
}

// Gives nothing for a datagram that cannot begin a connection. The header's token points into the
// datagram, so the datagram's bytes have to outlive the attempt, through start_server included.
std::optional<ServerAttempt> read_server_attempt(std::span<const std::uint8_t> datagram, const udp::endpoint& from,
                                                 std::span<const std::uint8_t> retry_secret) {
  ServerAttempt attempt;
  ngtcp2_pkt_hd& hd = attempt.header;
  if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) return std::nullopt;
  if (hd.type != NGTCP2_PKT_INITIAL) return std::nullopt;
  SocketAddress remote = SocketAddress::from(from);
  // The length test guards the read of the first byte. A token holds only for the address, version
  // and connection id it was made for. A bad one is not an error here: the attempt comes back with
  // validated false, and original_dcid must then not be used.
  attempt.validated =
      hd.tokenlen > 0 && hd.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY2 &&
      ngtcp2_crypto_verify_retry_token2(&attempt.original_dcid, hd.token, hd.tokenlen, retry_secret.data(),
                                        retry_secret.size(), hd.version,
                                        reinterpret_cast<const ngtcp2_sockaddr*>(&remote.storage), remote.length,
                                        &hd.dcid, kRetryTokenLifetime, quic_now()) == 0;
  return attempt;
}

// Keeps no state for the client: its first destination id is sealed in the token, which is bound
// to its address and to the new random id, and comes back with its next Initial. The result is
// empty if the token or the packet could not be made.
std::vector<std::uint8_t> retry_packet(const ServerAttempt& attempt, const udp::endpoint& from,
                                       std::span<const std::uint8_t> retry_secret) {
  const ngtcp2_pkt_hd& hd = attempt.header;
  SocketAddress remote = SocketAddress::from(from);
  ngtcp2_cid retry_scid;
  retry_scid.datalen = kIdLength;
  quic_random({retry_scid.data, retry_scid.datalen});
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN2> token;
  const ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token2(
      token.data(), retry_secret.data(), retry_secret.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(&remote.storage), remote.length, &retry_scid, &hd.dcid, quic_now());
  std::vector<std::uint8_t> out(kMaxPacket);
  const ngtcp2_ssize n = tokenlen < 0 ? -1
                                      : ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid,
                                                                  &retry_scid, &hd.dcid, token.data(),
                                                                  static_cast<std::size_t>(tokenlen));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

std::vector<std::uint8_t> refusal_packet(const ServerAttempt& attempt) {
  const ngtcp2_pkt_hd& hd = attempt.header;
  std::vector<std::uint8_t> out(kMaxPacket);
  // The ids trade places, since the client's source id is where this packet goes. On failure the
  // result is empty, so a caller has to check before sending.
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(out.data(), out.size(), hd.version, &hd.scid, &hd.dcid,
                                                              NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// ---- ngtcp2 callbacks ----

struct StreamConnCallbacks {
  static QuicStreamConn* conn_of(void* user) { return static_cast<QuicStreamConn*>(user); }

  // The connection's own handle stays in its map while a callback runs (the close callback
  // takes a copy before it erases), so the callbacks on every packet and acknowledgement look
  // streams up without touching the handle's count.
  static QuicStreamData* find_stream(QuicStreamConn* self, std::int64_t id) {
    auto it = self->streams.find(id);
    return it == self->streams.end() ? nullptr : it->second.get();
  }

  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
    quic_random({cid->data, cidlen});
    cid->datalen = cidlen;
    quic_random({token, NGTCP2_STATELESS_RESET_TOKENLEN});
    // ngtcp2 asks for further ids while the connection runs, beyond those that start_client and
    // start_server return; the peer may address this side by any of them.
    conn_of(user)->on_new_source_id({cid->data, cid->datalen});
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* user) {
    auto* self = conn_of(user);
    // Set before the hook runs, so that can_open_stream already counts the handshake as done
    // inside it.
    self->handshake_done = true;
    self->on_handshake_completed();
    self->changed();
    return 0;
  }

  static int stream_open(ngtcp2_conn* conn, int64_t stream_id, void* user) {
    auto* self = conn_of(user);
    if (!ngtcp2_is_bidi_stream(stream_id)) {
      // Streams of one direction carry nothing here.
      ngtcp2_conn_shutdown_stream_read(conn, 0, stream_id, 0);
      return 0;
    }
    // The map and the incoming queue share one stream object, so data that arrives before the
    // stream is taken from the queue is kept in it.
    auto stream = self->make_stream(stream_id);
    self->streams[stream_id] = stream;
    self->incoming.push_back(stream);
    ++self->streams_accepted;
    self->changed();
    return 0;
  }

  // Stored bytes return no credit here: the peer's window reopens through let_peer_send_more, so a
  // slow reader holds the peer back instead of filling memory.
  static int recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data,
                              size_t datalen, void* user, void*) {
    auto* self = conn_of(user);
    auto stream = find_stream(self, stream_id);
    if (!stream || stream->read_error) {
      // Nobody reads it any more: let the bytes go without holding up the connection.
      ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
      ngtcp2_conn_extend_max_offset(conn, datalen);
      return 0;
    }
    if (datalen > 0) {
      // A packet that finds bytes still unread starts a chunk that the next ones fill, so a
      // fast stream pays one allocation per chunk rather than one per packet; one that finds
      // nothing waiting (a quiet stream's) takes no more room than it needs.
      if (stream->received.empty() || stream->received.back().capacity() - stream->received.back().size() < datalen) {
        // With 1,200-byte packets and no reader, the first gets a chunk of 1,200 bytes and the
        // second one of 32,768, which takes 27 packets (32,400 bytes) before another chunk starts.
        // The insert below fits the capacity either way, so bytes already stored are not moved.
        stream->received.emplace_back();
        stream->received.back().reserve(stream->received_bytes == 0 ? datalen : std::max(datalen, kReceiveChunk));
      }
      stream->received.back().insert(stream->received.back().end(), data, data + datalen);
      stream->received_bytes += datalen;
    }
    // The end can come in a packet without data, which is why it is noted apart from the bytes.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream->fin_received = true;
    stream->changed();
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen, void* user,
                                      void*) {
    auto* self = conn_of(user);
    auto stream = find_stream(self, stream_id);
    if (!stream) return 0;
    // The sum is the end of the acknowledged run: offset 3000 with 500 bytes gives 3500. Taking
    // the larger value keeps the mark from moving back, as drop_stream_chunks frees everything
    // below it.
    stream->acked = std::max(stream->acked, offset + datalen);
    self->drop_stream_chunks(*stream);
    stream->changed();
    return 0;
  }

  static int stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t app_error_code, void* user,
                          void*) {
    auto* self = conn_of(user);
    auto found = self->streams.find(stream_id);
    auto stream = found == self->streams.end() ? nullptr : found->second;  // outlives its erasure below
    if (stream) {
      stream->closed = true;
      const bool with_error = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && app_error_code != 0;
      // A reader that already has the peer's end gets no error and can still take what is
      // buffered. Otherwise a nonzero application code reads as connection_reset and any other
      // close as connection_aborted.
      if (!stream->fin_received && !stream->read_error)
        stream->read_error = std::make_error_code(with_error ? std::errc::connection_reset : std::errc::connection_aborted);
      if (!stream->fin_handed && !stream->write_error) stream->write_error = std::make_error_code(std::errc::broken_pipe);
      stream->chunks.clear();
      stream->changed();
      self->streams.erase(stream_id);
    }
    // Called after the erase, so that it sees the map without this stream.
    self->close_when_done();
    // A finished stream of the peer frees its place, so the peer may open another.
    if (ngtcp2_is_bidi_stream(stream_id) && !ngtcp2_conn_is_local_stream(conn, stream_id))
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t, void* user, void*) {
    auto stream = find_stream(conn_of(user), stream_id);
    // Only the reading side ends here; this side may go on sending. An error set earlier is kept,
    // so the first cause is the one reported.
    if (stream && !stream->read_error) {
      stream->read_error = std::make_error_code(std::errc::connection_reset);
      stream->changed();
    }
    return 0;
  }

  static int extend_max_stream_data(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user, void*) {
    auto stream = find_stream(conn_of(user), stream_id);
    // Only clears the mark; the next flush offers the stream again. A stream stopped by the
    // connection's window is released in flush instead.
    if (stream) stream->blocked = false;
    return 0;
  }

  static int extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* user) {
    // The peer has granted more streams, so a caller that got null from open_stream can try again.
    conn_of(user)->changed();
    return 0;
  }

  static ngtcp2_callbacks table(bool server) {
    ngtcp2_callbacks cb = QuicStreamConn::common_callbacks();
    // The roles differ in how the first packets are handled: a client writes the first Initial and
    // may be told to retry, a server receives it.
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.get_new_connection_id = get_new_connection_id;
    cb.handshake_completed = handshake_completed;
    cb.stream_open = stream_open;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    // No stream_stop_sending: ngtcp2 calls it when this side stops reading (a handle dropped
    // before the peer's end), which leaves the sending side as it was: what that side still
    // holds goes out, and its end after it. A peer's STOP_SENDING shuts the sending side
    // inside ngtcp2, and the next hand-over learns of it (NGTCP2_ERR_STREAM_SHUT_WR).
    cb.extend_max_stream_data = extend_max_stream_data;
    cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
    return cb;
  }

  // The client's certificate check, called by GnuTLS with the server's chain.
  static int verify_peer(gnutls_session_t session) {
    auto* self = static_cast<QuicStreamConn*>(QuicStreamConn::of_session(session));
    unsigned int count = 0;
    const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
    if (peers == nullptr || count == 0) {
      self->check_refusal_ = "no certificate presented";
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    // Only the server's own certificate, the first in the chain, is passed on. check_ gets a view
    // of GnuTLS's memory, so it must copy what it wants to keep. The refusal text is stored for
    // on_datagram, which reports it in place of ngtcp2's general error.
    auto checked = self->check_(crypto::ByteView(peers[0].data, peers[0].size));
    if (checked) return 0;
    self->check_refusal_ = std::move(checked.error());
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
};

// ---- set-up ----

QuicStreamConn::QuicStreamConn(asio::any_io_executor executor, QuicStreamSettings settings)
    : executor(executor), settings(std::move(settings)), timer_(executor) {}

// Fills s and p with what both roles share and creates tls_. The caller adds its role's own fields
// afterwards, before it creates the connection from them.
bool QuicStreamConn::setup_common(ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  s.initial_ts = quic_now();
  s.initial_rtt = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(settings.initial_rtt).count());
  s.max_tx_udp_payload_size = std::max<std::size_t>(settings.initial_packet_size, kMaxPacket);
  // The ceiling equals the starting window, so ngtcp2 cannot widen it by itself. Unread bytes of a
  // stream thus stay within stream_receive_window, as long as let_peer_send_more is told only of
  // bytes really taken.
  s.max_stream_window = settings.stream_receive_window;
  s.max_window = settings.connection_receive_window.value_or(kUnlimited);
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = settings.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = settings.stream_receive_window;
  p.initial_max_stream_data_uni = settings.stream_receive_window;
  p.initial_max_data = settings.connection_receive_window.value_or(kUnlimited);
  p.initial_max_streams_bidi = settings.peer_bidi_streams;
  p.initial_max_streams_uni = settings.peer_uni_streams;
  // Zero announces no idle limit from this side.
  p.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(settings.idle_timeout).count());
  p.max_datagram_frame_size = settings.datagrams ? 65535 : 0;
  p.disable_active_migration = settings.migration ? 0 : 1;
  if (gnutls_init(&tls_, (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT)) != 0 ||
      gnutls_priority_set_direct(tls_, kStreamPriority, nullptr) != 0) {
    return false;
  }
  gnutls_session_set_ptr(tls_, &conn_ref_);
  return true;
}

void QuicStreamConn::apply_keep_alive() {
  // Needs conn_, so both start methods call it after creating the connection. Without the setting
  // ngtcp2 sends no keep-alive packets.
  if (!settings.keep_alive) return;
  ngtcp2_conn_set_keep_alive_timeout(
      conn_, static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(*settings.keep_alive).count()));
}

void QuicStreamConn::set_alpn(unsigned flags) {
  // The copy gives the non-const pointers that gnutls_datum_t wants. With no names configured
  // nothing is set, and the mandatory flag then has no effect.
  alpn_storage_ = settings.alpn;
  std::vector<gnutls_datum_t> list;
  for (auto& name : alpn_storage_)
    list.push_back({reinterpret_cast<unsigned char*>(name.data()), static_cast<unsigned>(name.size())});
  if (!list.empty()) gnutls_alpn_set_protocols(tls_, list.data(), static_cast<unsigned>(list.size()), flags);
}

// Returns this side's source id, by which the caller can recognise incoming datagrams. No packet
// leaves here; the first goes out with the next flush. check is stored at the start because the
// handshake calls it through verify_peer.
std::expected<std::vector<std::uint8_t>, std::string> QuicStreamConn::start_client(const udp::endpoint& local,
                                                                                   const udp::endpoint& server,
                                                                                   PeerCertificateCheck check,
                                                                                   const std::string& server_name) {
  check_ = std::move(check);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  if (!setup_common(s, p) || ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0 ||
      gnutls_certificate_allocate_credentials(&credentials_) != 0 ||
      gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credentials_) != 0) {
    return std::unexpected(std::string("TLS session set-up failed"));
  }
  gnutls_session_set_verify_function(tls_, StreamConnCallbacks::verify_peer);
  set_alpn(GNUTLS_ALPN_MANDATORY);
  if (!server_name.empty()) gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
  ngtcp2_cid dcid, scid;
  dcid.datalen = kIdLength;
  scid.datalen = kIdLength;
  quic_random({dcid.data, dcid.datalen});
  quic_random({scid.data, scid.datalen});
  SocketAddress local_address = SocketAddress::from(local);
  SocketAddress remote = SocketAddress::from(server);
  ngtcp2_path path{local_address.addr(), remote.addr(), nullptr};
  ngtcp2_callbacks callbacks = StreamConnCallbacks::table(false);
  const int rv =
      ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &s, &p, nullptr, this);
  if (rv != 0) return std::unexpected(std::string("QUIC connect: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  apply_keep_alive();
  return id_bytes(scid);
}

// The attempt must have validated true: the code takes a Retry as given, and original_dcid comes
// from a good token. Nothing is returned if TLS or the connection could not be set up.
std::optional<std::vector<std::vector<std::uint8_t>>> QuicStreamConn::start_server(const ServerAttempt& attempt,
                                                                                   const udp::endpoint& local,
                                                                                   const udp::endpoint& remote,
                                                                                   const ServerCredentials& credentials) {
  const ngtcp2_pkt_hd& hd = attempt.header;
  // Has to come before setup_common, which chooses the GnuTLS role by it.
  server_ = true;
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  if (!setup_common(s, p) || ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0 ||
      gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credentials.handle()) != 0) {
    return std::nullopt;
  }
  set_alpn(GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
  s.token = hd.token;
  s.tokenlen = hd.tokenlen;
  s.token_type = NGTCP2_TOKEN_TYPE_RETRY;
  // The client compares both ids with what it saw and gives up on a mismatch. If it first wrote to
  // id A and the Retry named B, the token yields A as original_dcid, and the second Initial is
  // addressed to B, which is hd.dcid.
  p.original_dcid = attempt.original_dcid;
  p.original_dcid_present = 1;
  p.retry_scid = hd.dcid;
  p.retry_scid_present = 1;
  ngtcp2_cid scid;
  scid.datalen = kIdLength;
  quic_random({scid.data, scid.datalen});
  SocketAddress local_address = SocketAddress::from(local);
  SocketAddress remote_address = SocketAddress::from(remote);
  ngtcp2_path path{local_address.addr(), remote_address.addr(), nullptr};
  ngtcp2_callbacks callbacks = StreamConnCallbacks::table(true);
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &callbacks, &s, &p, nullptr, this) != 0) {
    return std::nullopt;
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  apply_keep_alive();
  // Both ids lead here: the client goes on addressing hd.dcid until it has learned scid from the
  // first answer.
  return std::vector<std::vector<std::uint8_t>>{id_bytes(scid), id_bytes(hd.dcid)};
}

// ---- packets and the timer ----

void QuicStreamConn::drop_stream_chunks(QuicStreamData& stream) {
  // ngtcp2 keeps pointers into the chunks for retransmission, so a chunk may go only when its last
  // byte is acknowledged. One at offset 1000 with 500 bytes stays whole at acked 1499 and goes at
  // 1500.
  while (!stream.chunks.empty() && stream.chunks.front().offset + stream.chunks.front().bytes.size() <= stream.acked)
    stream.chunks.pop_front();
}

void QuicStreamConn::post_flush() {
  // Many calls before the executor gets round to it make one flush. Posting also keeps packet
  // writing out of ngtcp2's callbacks, where it is not allowed.
  if (flush_posted_ || close) return;
  flush_posted_ = true;
  asio::post(executor, [self = shared_from_this()] {
    // Cleared before the flush, so that a request made while it runs posts another one instead of
    // being lost.
    self->flush_posted_ = false;
    self->flush();
  });
}
void QuicStreamConn::flush() {
  if (close || conn_ == nullptr) return;
  // Packets of one size gather in `batch` and leave together; a shorter one ends a batch.
  std::vector<std::uint8_t>& batch = send_batch_;
  // Room for 32 packets of 1,452 bytes, 46,464 in all.
  batch.resize(kMaxPacket * kBatchPackets);
  std::size_t used = 0;
  std::size_t segment = 0;
  udp::endpoint batch_to;
  auto send_batch_now = [&] {
    if (used == 0) return;
    // segment is the length of each packet in the batch but the last, which may be shorter; the
    // receiver of this call cuts the bytes apart by it.
    send_packets(batch_to, {batch.data(), used}, segment);
    used = 0;
    segment = 0;
  };
  // A stream stops on its own window or on the connection's. The connection's opens with a
  // frame that names no stream, so once more may be sent than after the last flush every
  // stopped stream tries again (one still held by its own window is stopped once more).
  if (ngtcp2_conn_get_max_data_left(conn_) > data_left_after_flush_) {
    for (auto& [id, stream] : streams) stream->blocked = false;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  const ngtcp2_tstamp ts = quic_now();
  // Streams with something to hand over, in turn from where the last flush stopped.
  std::vector<std::shared_ptr<QuicStreamData>> ready;
  for (auto& [id, stream] : streams) {
    if (!stream->pending.empty()) {
      // written counts the pending bytes too, so the new chunk starts that many before it: written
      // 5000 with 2000 pending puts the chunk at offset 3000. This happens for blocked streams as
      // well, which keeps their chunks in order.
      const std::uint64_t offset = stream->written - stream->pending.size();
      stream->chunks.push_back({std::move(stream->pending), offset});
      stream->pending.clear();
    }
    const bool has_data = stream->handed < stream->written;
    const bool has_fin = stream->fin_queued && !stream->fin_handed;
    if ((has_data || has_fin) && !stream->blocked && !stream->write_error) ready.push_back(stream);
  }
  // Without the rotation the lowest stream in the map could use up the congestion window each
  // time. With three ready streams and next_stream_ at 4, 4 % 3 = 1, so the second goes first.
  if (!ready.empty()) std::rotate(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(next_stream_ % ready.size()), ready.end());
  ++next_stream_;
  std::size_t turn = 0;
  for (int guard = 0; guard < 4096; ++guard) {
    QuicStreamData* stream = nullptr;
    // turn moves on only when a stream has nothing left or cannot go on, so one stream fills
    // packet after packet before the next has its go.
    while (turn < ready.size()) {
      QuicStreamData* candidate = ready[turn].get();
      const bool has_data = candidate->handed < candidate->written;
      const bool has_fin = candidate->fin_queued && !candidate->fin_handed;
      if ((has_data || has_fin) && !candidate->blocked && !candidate->write_error) {
        stream = candidate;
        break;
      }
      ++turn;
    }
    std::array<ngtcp2_vec, 16> vec{};
    std::size_t count = 0;
    std::int64_t stream_id = -1;
    // This flag lets ngtcp2 leave a packet open while it has room, so that data of several streams
    // can share it. With no stream left, the id of -1 makes it finish the open packet and send
    // what it owes itself, such as acknowledgements.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (stream != nullptr) {
      stream_id = stream->id;
      for (auto& chunk : stream->chunks) {
        const std::uint64_t end = chunk.offset + chunk.bytes.size();
        if (end <= stream->handed) continue;
        // Skips what was handed over earlier: with handed at 1200, a chunk at offset 1000 with 500
        // bytes gives its last 300.
        const std::uint64_t skip = stream->handed > chunk.offset ? stream->handed - chunk.offset : 0;
        vec[count++] = {chunk.bytes.data() + skip, static_cast<std::size_t>(chunk.bytes.size() - skip)};
        if (count == vec.size()) break;
      }
      std::uint64_t total = 0;
      for (std::size_t i = 0; i < count; ++i) total += vec[i].len;
      // The end may be announced only with the last byte. If 20 chunks wait, the first 16 fill
      // vec, total falls short of written, and the flag waits for a later round.
      const bool all_in_vec = stream->handed + total == stream->written;
      if (stream->fin_queued && all_in_vec) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datalen = -1;
    // Room for a full packet is made before writing starts. While ngtcp2 holds a packet open it
    // must get the same buffer again, and it does: used stays as it is through the rounds that end
    // in continue.
    if (used + kMaxPacket > batch.size()) send_batch_now();
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &info, batch.data() + used, kMaxPacket, &datalen,
                                                     flags, stream_id, vec.data(), count, ts);
    auto advance = [&] {
      // A datalen of -1 means no stream frame was written, while 0 can be a frame that carries
      // only the end. If only part of the data was taken, the end was not sent with it, hence the
      // comparison with written.
      if (stream == nullptr || datalen < 0) return;
      stream->handed += static_cast<std::uint64_t>(datalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->handed == stream->written) stream->fin_handed = true;
    };
    if (n < 0) {
      // Only this stream has to stop; the others may still have room. The mark keeps it out of
      // later flushes until its window or the connection's opens.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        stream->blocked = true;
        ++turn;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // The peer no longer wants the data, or the stream is gone. Setting the error also keeps
        // flush from choosing the stream again.
        if (!stream->write_error) stream->write_error = std::make_error_code(std::errc::broken_pipe);
        stream->changed();
        ++turn;
        continue;
      }
      // Not a failure: the bytes are in the open packet, which still has room, so they are counted
      // and the loop goes on to fill it.
      if (n == NGTCP2_ERR_WRITE_MORE) {
        advance();
        continue;
      }
      // Packets already gathered leave before the close packet, and that one before mark_closed,
      // after which send_close does nothing.
      send_batch_now();
      send_close(library_error(static_cast<int>(n)));
      mark_closed({QuicClose::Kind::Failed, 0, std::string("QUIC error: ") + ngtcp2_strerror(static_cast<int>(n))});
      return;
    }
    advance();
    // Nothing more to send, or congestion control allows no more for now; the timer or the next
    // acknowledgement brings the rest.
    if (n == 0) break;
    const auto size = static_cast<std::size_t>(n);
    const udp::endpoint to = endpoint_of(ps.path.remote);
    // Packets of 1452, 1452 and 600 bytes leave as one batch of 3,504, as the short one may come
    // last. If the 600 comes first, the next 1452 is larger than the segment: the 600 leaves alone
    // and the larger packet moves to the front of the buffer.
    if (used > 0 && (to != batch_to || size > segment)) {
      // Another address or a larger packet: what gathered leaves first.
      std::vector<std::uint8_t> packet(batch.begin() + static_cast<std::ptrdiff_t>(used),
                                       batch.begin() + static_cast<std::ptrdiff_t>(used + size));
      send_batch_now();
      std::copy(packet.begin(), packet.end(), batch.begin());
    }
    if (used == 0) {
      segment = size;
      batch_to = to;
    }
    used += size;
    if (size < segment) send_batch_now();
  }
  send_batch_now();
  data_left_after_flush_ = ngtcp2_conn_get_max_data_left(conn_);
  // All packets above were written with one timestamp, so pacing is told once at the end. It has
  // to come before arm_timer, because the expiry read there depends on it.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer();
}

void QuicStreamConn::arm_timer() {
  if (close) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // A timer already waiting for this moment or an earlier one stays: firing early only finds
  // nothing expired and arms again, where moving it on every flush costs a system call each.
  if (armed_for_ != kTimerIdle && expiry >= armed_for_) return;
  // No deadline at all, so no wait is started and armed_for_ stays as it was.
  if (expiry == UINT64_MAX) return;
  armed_for_ = expiry;
  const ngtcp2_tstamp now = quic_now();
  timer_.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
  // The handler holds only a weak pointer, so a waiting timer does not keep the connection alive.
  // Re-arming for an earlier moment cancels the old wait, which returns on its error without
  // touching the new armed_for_.
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    if (error) return;
    auto self = weak.lock();
    if (self) self->armed_for_ = kTimerIdle;  // fired: the next arming sets it again
    if (!self || self->close) return;
    // Must run before the flush: it marks packets as lost or a probe as due, and the flush then
    // sends them.
    const int rv = ngtcp2_conn_handle_expiry(self->conn_, quic_now());
    // An idle connection ends silently, without a close packet.
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      self->mark_closed({QuicClose::Kind::IdleTimeout, 0, "idle timeout"});
      return;
    }
    if (rv != 0) {
      self->send_close(library_error(rv));
      self->mark_closed({QuicClose::Kind::Failed, 0, std::string("QUIC error: ") + ngtcp2_strerror(rv)});
      return;
    }
    self->flush();
  });
}

void QuicStreamConn::on_datagram(const udp::endpoint& remote, std::span<const std::uint8_t> datagram) {
  if (close) return;
  SocketAddress remote_address = SocketAddress::from(remote);
  const ngtcp2_path* current = ngtcp2_conn_get_path(conn_);
  // The remote address is taken from the datagram, not from the current path, so ngtcp2 notices
  // when the peer has moved to another address.
  ngtcp2_path path{current->local, remote_address.addr(), nullptr};
  ngtcp2_pkt_info info{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, datagram.data(), datagram.size(), quic_now());
  if (rv == 0) {
    answer_later();
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    // The peer's own code and reason are passed on, split by whether its application or its
    // transport ended the connection. No close packet goes back.
    const ngtcp2_ccerr* peer = ngtcp2_conn_get_ccerr(conn_);
    const auto kind = peer->type == NGTCP2_CCERR_TYPE_APPLICATION ? QuicClose::Kind::Application : QuicClose::Kind::Transport;
    mark_closed({kind, peer->error_code, ccerr_text(*peer)});
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    mark_closed({QuicClose::Kind::Failed, 0, "connection dropped"});
    return;
  }
  send_close(close_error_after_read(rv, conn_));
  // After a refused certificate ngtcp2 knows only that the handshake failed, so the text kept by
  // verify_peer is preferred.
  std::string reason = check_refusal_ ? *check_refusal_ : std::string("QUIC error: ") + ngtcp2_strerror(rv);
  mark_closed({QuicClose::Kind::Failed, 0, std::move(reason)});
}

void QuicStreamConn::send_close(const ngtcp2_ccerr& error) {
  if (close) return;
  if (auto packet = close_packet(error)) send_packet(packet->first, packet->second);
}

void QuicStreamConn::mark_closed(QuicClose how) {
  if (close) return;
  // Set before anything else is told, so that calls back into this object from changed() or
  // on_closed() find it closed, and the first reason stays.
  close = std::move(how);
  // Release order lets a thread that sees this flag through an acquire load see the close details
  // written before it.
  ended.store(true, std::memory_order_release);
  timer_.cancel();
  for (auto& [id, stream] : streams) {
    // A stream whose end already arrived keeps a clean read, so its buffered bytes can be taken to
    // the last. Writing fails even where the end was handed over, unless an earlier error stands.
    // Nothing reached through changed() may add or erase streams while this loop runs.
    if (!stream->read_error && !stream->fin_received) stream->read_error = std::make_error_code(std::errc::connection_aborted);
    if (!stream->write_error) stream->write_error = std::make_error_code(std::errc::connection_aborted);
    stream->chunks.clear();
    stream->changed();
  }
  changed();
  on_closed();
}

void QuicStreamConn::refused_during_handshake(std::string reason) {
  // Has an effect only before the handshake is done; a connection that is already up ignores the
  // refusal. No close packet is sent.
  if (close || handshake_done) return;
  mark_closed({QuicClose::Kind::Failed, 0, std::move(reason)});
}

void QuicStreamConn::close_locally(std::uint64_t code, std::string reason) {
  if (close) return;
  send_close(application_error(code, reason));
  mark_closed({QuicClose::Kind::Local, code, std::move(reason)});
}

// ---- streams ----

bool QuicStreamConn::can_open_stream() const {
  return handshake_done && ngtcp2_conn_get_streams_bidi_left(conn_) > 0;
}

std::expected<std::shared_ptr<QuicStreamData>, std::string> QuicStreamConn::open_stream() {
  std::int64_t id = -1;
  const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  // A null stream inside a successful result means that the peer allows no further stream yet;
  // callers have to tell it from both an error and a stream. The peer hears of a new stream only
  // with its first data.
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return nullptr;
  if (rv != 0) return std::unexpected(std::string(ngtcp2_strerror(rv)));
  auto stream = make_stream(id);
  streams[id] = stream;
  return stream;
}

void QuicStreamConn::let_peer_send_more(const QuicStreamData& stream, std::size_t n) {
  if (close) return;
  // Both windows were charged when the bytes arrived, so both are raised: 1,000 bytes read allow
  // 1,000 more on the stream and on the connection. n must count each byte once.
  ngtcp2_conn_extend_max_stream_offset(conn_, stream.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  post_flush();
}

void QuicStreamConn::reset_stream(QuicStreamData& stream, std::uint64_t code) {
  // A second reset, or one after the close, does nothing.
  if (close || stream.closed || stream.reset_sent) return;
  ngtcp2_conn_shutdown_stream(conn_, 0, stream.id, code);
  stream.reset_sent = true;
  stream.chunks.clear();
  stream.pending.clear();
  // Besides telling the writer, this keeps flush away from the stream: its chunks are gone, but
  // handed may still be below written. Since flush is called directly below, this method must not
  // be used from inside an ngtcp2 callback.
  if (!stream.write_error) stream.write_error = std::make_error_code(std::errc::connection_reset);
  if (!stream.read_error && !stream.fin_received) stream.read_error = std::make_error_code(std::errc::connection_reset);
  stream.changed();
  flush();
}

void QuicStreamConn::drop_stream(QuicStreamData& stream) {
  if (stream.closed || close || !streams.contains(stream.id)) return;
  // Three cases: with no end queued both directions are shut; with the end queued but the peer
  // still sending, only reading stops and the queued bytes still go out; with both ends done there
  // is nothing to shut. The map entry stays until stream_close removes it.
  if (!stream.fin_queued && !stream.reset_sent) {
    // Dropped before its sending side was finished: nothing more will come of it.
    ngtcp2_conn_shutdown_stream(conn_, 0, stream.id, 0);
    stream.reset_sent = true;
    stream.chunks.clear();
  } else if (!stream.fin_received) {
    ngtcp2_conn_shutdown_stream_read(conn_, 0, stream.id, 0);
  }
  post_flush();
}

std::string QuicStreamConn::negotiated_alpn() const {
  gnutls_datum_t selected{};
  // Empty before the TLS session exists and while no protocol has been agreed on.
  if (tls_ == nullptr || gnutls_alpn_get_selected_protocol(tls_, &selected) != 0) return {};
  return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

// Reads the current path, so the answer can change during the connection; conn_ has to exist.
udp::endpoint QuicStreamConn::remote() const { return endpoint_of(ngtcp2_conn_get_path(conn_)->remote); }
std::uint64_t QuicStreamConn::bidi_streams_left() const { return ngtcp2_conn_get_streams_bidi_left(conn_); }
std::uint64_t QuicStreamConn::uni_streams_left() const { return ngtcp2_conn_get_streams_uni_left(conn_); }

}  // namespace venlox::quic
