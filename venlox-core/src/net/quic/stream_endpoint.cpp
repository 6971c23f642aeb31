#include "venlox/core/net/quic/stream_endpoint.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "venlox/core/net/strand_signal.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/quic/quic_h3_conn.hpp"

namespace venlox::core::net::quic {

namespace asio = boost::asio;
using venlox::quic::quic_now;
using venlox::quic::quic_random;
using venlox::quic::SocketAddress;

namespace {

// TLS 1.3 only, the ciphers QUIC allows. GnuTLS cannot take a new key-exchange group, so
// X25519 comes first here; the hybrid group rides in the TLS layers that streams carry.
constexpr const char* kStreamPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";
constexpr std::size_t kIdLength = 18;
constexpr std::size_t kMaxPacket = 1452;
constexpr std::size_t kBatchPackets = 32;  // packets handed to the kernel in one call
constexpr ngtcp2_duration kRetryTokenLifetime = 15 * NGTCP2_SECONDS;
constexpr std::uint64_t kUnlimited = (std::uint64_t{1} << 62) - 1;

std::string id_key(const std::uint8_t* data, std::size_t length) { return std::string(data, data + length); }

using Signal = StrandSignal;

udp::endpoint endpoint_of(const ngtcp2_addr& addr) {
  udp::endpoint out;
  std::memcpy(out.data(), addr.addr, addr.addrlen);
  out.resize(addr.addrlen);
  return out;
}

std::string ccerr_text(const ngtcp2_ccerr& error) {
  return std::string(reinterpret_cast<const char*>(error.reason), error.reasonlen);
}

}  // namespace

// ---- shared state (all of it touched on the endpoint's strand only) ----

struct QuicStream::State {
  explicit State(const Strand& strand, std::int64_t id, std::uint64_t send_window)
      : id(id), send_window(send_window), signal(strand) {}
  std::int64_t id;
  std::uint64_t send_window;
  Signal signal;
  // Received bytes not yet read.
  std::deque<crypto::Bytes> received;
  std::size_t received_front_at = 0;
  std::size_t received_bytes = 0;
  bool fin_received = false;
  std::optional<std::error_code> read_error;
  // Bytes written: whole chunks (stable while ngtcp2 may still point at them) from
  // `chunks_offset` on, then `pending` not yet handed over.
  struct Chunk {
    crypto::Bytes bytes;
    std::uint64_t offset;
  };
  std::deque<Chunk> chunks;
  crypto::Bytes pending;
  std::uint64_t written = 0;  // stream offset after the last byte written
  std::uint64_t handed = 0;   // stream offset up to which ngtcp2 has the bytes
  std::uint64_t acked = 0;
  bool fin_queued = false;
  bool fin_handed = false;
  bool blocked = false;  // flow control stops this stream until the peer allows more
  std::optional<std::error_code> write_error;
  bool closed = false;
  bool reset_sent = false;
};

struct QuicConnection::State : std::enable_shared_from_this<QuicConnection::State> {
  State(std::shared_ptr<QuicStreamEndpoint::Impl> endpoint, const Strand& strand, QuicStreamSettings settings)
      : endpoint(std::move(endpoint)), strand(strand), settings(std::move(settings)), signal(strand), timer(strand) {
    conn_ref.user_data = this;
    conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<State*>(ref->user_data)->conn; };
  }
  ~State() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
    if (client_credentials) gnutls_certificate_free_credentials(client_credentials);
  }

  std::weak_ptr<QuicStreamEndpoint::Impl> endpoint;
  Strand strand;
  QuicStreamSettings settings;
  Signal signal;
  asio::steady_timer timer;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  gnutls_certificate_credentials_t client_credentials = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  PeerCertificateCheck check;
  std::optional<std::string> check_refusal;
  std::vector<std::string> alpn_storage;
  bool server = false;
  bool handshake_done = false;
  std::optional<QuicClose> close;
  std::atomic<bool> ended{false};  // close, readable from any thread
  std::map<std::int64_t, std::shared_ptr<QuicStream::State>> streams;
  std::deque<std::shared_ptr<QuicStream::State>> incoming;
  std::size_t streams_accepted = 0;
  bool flush_posted = false;
  std::size_t next_stream = 0;  // round-robin start for sending
  std::uint64_t data_left_after_flush = 0;  // what the peer's connection window allowed then
  bool abandoned = false;       // no handle is left: close once the streams are done
  ngtcp2_tstamp armed_for = UINT64_MAX - 1;  // the expiry the timer waits for
  std::vector<std::uint8_t> send_batch;

  void apply_keep_alive() {
    if (!settings.keep_alive) return;
    ngtcp2_conn_set_keep_alive_timeout(
        conn, static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(*settings.keep_alive).count()));
  }
  void close_when_done() {
    if (abandoned && streams.empty()) close_locally(0, "");
  }

  void flush();
  void post_flush();
  void arm_timer();
  void on_datagram(const udp::endpoint& remote, std::span<const std::uint8_t> datagram);
  void send_datagram(const ngtcp2_path& path, std::span<const std::uint8_t> bytes);
  void send_close(const ngtcp2_ccerr& error);
  void mark_closed(QuicClose how);
  void close_locally(std::uint64_t code, std::string reason);
  void drop_stream_chunks(QuicStream::State& stream);
  bool setup_common(ngtcp2_settings& s, ngtcp2_transport_params& p);
};

struct QuicStreamEndpoint::Impl : std::enable_shared_from_this<QuicStreamEndpoint::Impl> {
  Impl(Strand strand, udp::socket socket) : strand(strand), socket(std::move(socket)), accept_signal(strand) {}
  ~Impl() {
    if (server_credentials) gnutls_certificate_free_credentials(server_credentials);
  }

  Strand strand;
  udp::socket socket;
  udp::endpoint local;
  QuicEndpointCounters counters;
  std::optional<ServerRole> server;
  gnutls_certificate_credentials_t server_credentials = nullptr;
  std::array<std::uint8_t, 32> retry_secret{};
  std::map<std::string, std::shared_ptr<QuicConnection::State>> routes;
  std::deque<std::shared_ptr<QuicConnection::State>> accepted;
  Signal accept_signal;
  bool closed = false;
  // Connections that took in datagrams of the current burst and have yet to answer.
  std::vector<std::shared_ptr<QuicConnection::State>> touched;

  void receive_loop_start();
  void on_datagram(const udp::endpoint& from, std::span<const std::uint8_t> datagram);
  void new_attempt(const udp::endpoint& from, std::span<const std::uint8_t> datagram);
  void send_to(const udp::endpoint& to, std::span<const std::uint8_t> bytes) {
    boost::system::error_code ignored;  // a lost datagram is QUIC's to recover
    socket.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ignored);
  }
  // Packets of `segment` bytes each (the last may be shorter) to one address: one system
  // call through the kernel's segmentation offload where it has it, else one per packet.
  void send_segments(const udp::endpoint& to, std::span<const std::uint8_t> bytes, std::size_t segment) {
    if (bytes.size() > segment && segmentation_offload) {
      iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
      alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
      msghdr message{};
      message.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
      message.msg_namelen = static_cast<socklen_t>(to.size());
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_UDP;
      header->cmsg_type = UDP_SEGMENT;
      header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto size = static_cast<std::uint16_t>(segment);
      std::memcpy(CMSG_DATA(header), &size, sizeof(size));
      for (;;) {
        if (::sendmsg(socket.native_handle(), &message, 0) >= 0) return;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // dropped, as one datagram would be
        segmentation_offload = false;  // not on this path or kernel: one at a time from now on
        break;
      }
    }
    for (std::size_t at = 0; at < bytes.size(); at += segment)
      send_to(to, bytes.subspan(at, std::min(segment, bytes.size() - at)));
  }
  bool segmentation_offload = true;
  void route(std::span<const std::uint8_t> id, std::shared_ptr<QuicConnection::State> conn) {
    routes[id_key(id.data(), id.size())] = std::move(conn);
  }
  void unroute(const QuicConnection::State* conn) {
    std::erase_if(routes, [conn](const auto& entry) { return entry.second.get() == conn; });
    counters.connections = [&] {
      std::vector<const QuicConnection::State*> seen;
      for (const auto& [id, c] : routes)
        if (std::find(seen.begin(), seen.end(), c.get()) == seen.end()) seen.push_back(c.get());
      return seen.size();
    }();
  }
  void count_connections() { unroute(nullptr); }
};

namespace {

using ConnState = QuicConnection::State;
using StreamState = QuicStream::State;

ConnState* conn_of(void* user) { return static_cast<ConnState*>(user); }

// ---- ngtcp2 callbacks ----

int cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
  quic_random({cid->data, cidlen});
  cid->datalen = cidlen;
  quic_random({token, NGTCP2_STATELESS_RESET_TOKENLEN});
  auto* self = conn_of(user);
  if (auto endpoint = self->endpoint.lock()) endpoint->route({cid->data, cid->datalen}, self->shared_from_this());
  return 0;
}

void cb_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { quic_random({dest, len}); }

int cb_handshake_completed(ngtcp2_conn*, void* user) {
  auto* self = conn_of(user);
  self->handshake_done = true;
  if (auto endpoint = self->endpoint.lock()) ++endpoint->counters.handshakes_completed;
  self->signal.notify();
  return 0;
}

std::shared_ptr<StreamState> find_stream(ConnState* self, std::int64_t id) {
  auto it = self->streams.find(id);
  return it == self->streams.end() ? nullptr : it->second;
}

int cb_stream_open(ngtcp2_conn* conn, int64_t stream_id, void* user) {
  auto* self = conn_of(user);
  if (!ngtcp2_is_bidi_stream(stream_id)) {
    // Streams of one direction carry nothing here.
    ngtcp2_conn_shutdown_stream_read(conn, 0, stream_id, 0);
    return 0;
  }
  auto stream = std::make_shared<StreamState>(self->strand, stream_id, self->settings.send_window);
  self->streams[stream_id] = stream;
  self->incoming.push_back(stream);
  ++self->streams_accepted;
  self->signal.notify();
  return 0;
}

int cb_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data,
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
    stream->received.emplace_back(data, data + datalen);
    stream->received_bytes += datalen;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream->fin_received = true;
  stream->signal.notify();
  return 0;
}

int cb_acked_stream_data_offset(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen, void* user, void*) {
  auto* self = conn_of(user);
  auto stream = find_stream(self, stream_id);
  if (!stream) return 0;
  stream->acked = std::max(stream->acked, offset + datalen);
  self->drop_stream_chunks(*stream);
  stream->signal.notify();
  return 0;
}

int cb_stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t app_error_code, void* user, void*) {
  auto* self = conn_of(user);
  auto stream = find_stream(self, stream_id);
  if (stream) {
    stream->closed = true;
    const bool with_error = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && app_error_code != 0;
    if (!stream->fin_received && !stream->read_error)
      stream->read_error = std::make_error_code(with_error ? std::errc::connection_reset : std::errc::connection_aborted);
    if (!stream->fin_handed && !stream->write_error) stream->write_error = std::make_error_code(std::errc::broken_pipe);
    stream->chunks.clear();
    stream->signal.notify();
    self->streams.erase(stream_id);
  }
  self->close_when_done();
  // A finished stream of the peer frees its place, so the peer may open another.
  if (ngtcp2_is_bidi_stream(stream_id) && !ngtcp2_conn_is_local_stream(conn, stream_id))
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  return 0;
}

int cb_stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t, void* user, void*) {
  auto stream = find_stream(conn_of(user), stream_id);
  if (stream && !stream->read_error) {
    stream->read_error = std::make_error_code(std::errc::connection_reset);
    stream->signal.notify();
  }
  return 0;
}

int cb_extend_max_stream_data(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user, void*) {
  auto stream = find_stream(conn_of(user), stream_id);
  if (stream) stream->blocked = false;
  return 0;
}

int cb_extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* user) {
  conn_of(user)->signal.notify();
  return 0;
}

ngtcp2_callbacks stream_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_connection_id;
  cb.handshake_completed = cb_handshake_completed;
  cb.stream_open = cb_stream_open;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked_stream_data_offset;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  // No stream_stop_sending: ngtcp2 calls it when this side stops reading (a handle dropped
  // before the peer's end), which leaves the sending side as it was: what that side still
  // holds goes out, and its end after it. A peer's STOP_SENDING shuts the sending side
  // inside ngtcp2, and the next hand-over learns of it (NGTCP2_ERR_STREAM_SHUT_WR).
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  cb.extend_max_local_streams_bidi = cb_extend_max_local_streams_bidi;
  return cb;
}

// The client's certificate check, called by GnuTLS with the server's chain.
int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<ConnState*>(ref->user_data);
  unsigned int count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
  if (peers == nullptr || count == 0) {
    self->check_refusal = "no certificate presented";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  auto checked = self->check(crypto::ByteView(peers[0].data, peers[0].size));
  if (checked) return 0;
  self->check_refusal = std::move(checked.error());
  return GNUTLS_E_CERTIFICATE_ERROR;
}

void set_alpn(ConnState& conn, unsigned flags) {
  conn.alpn_storage = conn.settings.alpn;
  std::vector<gnutls_datum_t> list;
  for (auto& name : conn.alpn_storage)
    list.push_back({reinterpret_cast<unsigned char*>(name.data()), static_cast<unsigned>(name.size())});
  if (!list.empty()) gnutls_alpn_set_protocols(conn.tls, list.data(), static_cast<unsigned>(list.size()), flags);
}

std::string negotiated_alpn(gnutls_session_t tls) {
  gnutls_datum_t selected{};
  if (tls == nullptr || gnutls_alpn_get_selected_protocol(tls, &selected) != 0) return {};
  return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

}  // namespace

// ---- connection internals ----

bool ConnState::setup_common(ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  s.initial_ts = quic_now();
  s.initial_rtt = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(settings.initial_rtt).count());
  s.max_tx_udp_payload_size = std::max<std::size_t>(settings.initial_packet_size, kMaxPacket);
  s.max_stream_window = settings.stream_receive_window;
  s.max_window = settings.connection_receive_window.value_or(kUnlimited);
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = settings.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = settings.stream_receive_window;
  p.initial_max_stream_data_uni = settings.stream_receive_window;
  p.initial_max_data = settings.connection_receive_window.value_or(kUnlimited);
  p.initial_max_streams_bidi = settings.peer_bidi_streams;
  p.initial_max_streams_uni = settings.peer_uni_streams;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(settings.idle_timeout).count());
  p.max_datagram_frame_size = settings.datagrams ? 65535 : 0;
  p.disable_active_migration = settings.migration ? 0 : 1;
  if (gnutls_init(&tls, (server ? GNUTLS_SERVER : GNUTLS_CLIENT)) != 0 ||
      gnutls_priority_set_direct(tls, kStreamPriority, nullptr) != 0) {
    return false;
  }
  gnutls_session_set_ptr(tls, &conn_ref);
  return true;
}

void ConnState::drop_stream_chunks(StreamState& stream) {
  while (!stream.chunks.empty() && stream.chunks.front().offset + stream.chunks.front().bytes.size() <= stream.acked)
    stream.chunks.pop_front();
}

void ConnState::send_datagram(const ngtcp2_path& path, std::span<const std::uint8_t> bytes) {
  if (auto endpoint = this->endpoint.lock()) endpoint->send_to(endpoint_of(path.remote), bytes);
}

void ConnState::post_flush() {
  if (flush_posted || close) return;
  flush_posted = true;
  asio::post(strand, [self = shared_from_this()] {
    self->flush_posted = false;
    self->flush();
  });
}

void ConnState::flush() {
  if (close || conn == nullptr) return;
  // Packets of one size gather in `batch` and leave together; a shorter one ends a batch.
  std::vector<std::uint8_t>& batch = send_batch;
  batch.resize(kMaxPacket * kBatchPackets);
  std::size_t used = 0;
  std::size_t segment = 0;
  udp::endpoint batch_to;
  auto send_batch_now = [&] {
    if (used == 0) return;
    if (auto owner = endpoint.lock()) owner->send_segments(batch_to, {batch.data(), used}, segment);
    used = 0;
    segment = 0;
  };
  // A stream stops on its own window or on the connection's. The connection's opens with a
  // frame that names no stream, so once more may be sent than after the last flush every
  // stopped stream tries again (one still held by its own window is stopped once more).
  if (ngtcp2_conn_get_max_data_left(conn) > data_left_after_flush) {
    for (auto& [id, stream] : streams) stream->blocked = false;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  const ngtcp2_tstamp ts = quic_now();
  // Streams with something to hand over, in turn from where the last flush stopped.
  std::vector<std::shared_ptr<StreamState>> ready;
  for (auto& [id, stream] : streams) {
    if (!stream->pending.empty()) {
      const std::uint64_t offset = stream->written - stream->pending.size();
      stream->chunks.push_back({std::move(stream->pending), offset});
      stream->pending.clear();
    }
    const bool has_data = stream->handed < stream->written;
    const bool has_fin = stream->fin_queued && !stream->fin_handed;
    if ((has_data || has_fin) && !stream->blocked && !stream->write_error) ready.push_back(stream);
  }
  if (!ready.empty()) std::rotate(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(next_stream % ready.size()), ready.end());
  ++next_stream;
  std::size_t turn = 0;
  for (int guard = 0; guard < 4096; ++guard) {
    StreamState* stream = nullptr;
    while (turn < ready.size()) {
      StreamState* candidate = ready[turn].get();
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
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (stream != nullptr) {
      stream_id = stream->id;
      for (auto& chunk : stream->chunks) {
        const std::uint64_t end = chunk.offset + chunk.bytes.size();
        if (end <= stream->handed) continue;
        const std::uint64_t skip = stream->handed > chunk.offset ? stream->handed - chunk.offset : 0;
        vec[count++] = {chunk.bytes.data() + skip, static_cast<std::size_t>(chunk.bytes.size() - skip)};
        if (count == vec.size()) break;
      }
      std::uint64_t total = 0;
      for (std::size_t i = 0; i < count; ++i) total += vec[i].len;
      const bool all_in_vec = stream->handed + total == stream->written;
      if (stream->fin_queued && all_in_vec) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datalen = -1;
    if (used + kMaxPacket > batch.size()) send_batch_now();
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &info, batch.data() + used, kMaxPacket, &datalen,
                                                     flags, stream_id, vec.data(), count, ts);
    auto advance = [&] {
      if (stream == nullptr || datalen < 0) return;
      stream->handed += static_cast<std::uint64_t>(datalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->handed == stream->written) stream->fin_handed = true;
    };
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        stream->blocked = true;
        ++turn;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (!stream->write_error) stream->write_error = std::make_error_code(std::errc::broken_pipe);
        stream->signal.notify();
        ++turn;
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        advance();
        continue;
      }
      ngtcp2_ccerr error;
      ngtcp2_ccerr_default(&error);
      ngtcp2_ccerr_set_liberr(&error, static_cast<int>(n), nullptr, 0);
      send_batch_now();
      send_close(error);
      mark_closed({QuicClose::Kind::Failed, 0, std::string("QUIC error: ") + ngtcp2_strerror(static_cast<int>(n))});
      return;
    }
    advance();
    if (n == 0) break;
    const auto size = static_cast<std::size_t>(n);
    const udp::endpoint to = endpoint_of(ps.path.remote);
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
  data_left_after_flush = ngtcp2_conn_get_max_data_left(conn);
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  arm_timer();
}

void ConnState::arm_timer() {
  if (close) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  if (expiry == armed_for) return;  // the timer already waits for this moment
  armed_for = expiry;
  if (expiry == UINT64_MAX) {
    timer.cancel();
    return;
  }
  const ngtcp2_tstamp now = quic_now();
  timer.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
  timer.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    if (error) return;
    auto self = weak.lock();
    if (self) self->armed_for = UINT64_MAX - 1;  // fired: the next arming sets it again
    if (!self || self->close) return;
    const int rv = ngtcp2_conn_handle_expiry(self->conn, quic_now());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      self->mark_closed({QuicClose::Kind::IdleTimeout, 0, "idle timeout"});
      return;
    }
    if (rv != 0) {
      ngtcp2_ccerr error;
      ngtcp2_ccerr_default(&error);
      ngtcp2_ccerr_set_liberr(&error, rv, nullptr, 0);
      self->send_close(error);
      self->mark_closed({QuicClose::Kind::Failed, 0, std::string("QUIC error: ") + ngtcp2_strerror(rv)});
      return;
    }
    self->flush();
  });
}

void ConnState::on_datagram(const udp::endpoint& remote, std::span<const std::uint8_t> datagram) {
  if (close) return;
  SocketAddress remote_address = SocketAddress::from(remote);
  const ngtcp2_path* current = ngtcp2_conn_get_path(conn);
  ngtcp2_path path{current->local, remote_address.addr(), nullptr};
  ngtcp2_pkt_info info{};
  const int rv = ngtcp2_conn_read_pkt(conn, &path, &info, datagram.data(), datagram.size(), quic_now());
  if (rv == 0) {
    if (auto owner = endpoint.lock()) {
      if (std::find(owner->touched.begin(), owner->touched.end(), shared_from_this()) == owner->touched.end())
        owner->touched.push_back(shared_from_this());
    } else {
      flush();
    }
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    const ngtcp2_ccerr* peer = ngtcp2_conn_get_ccerr(conn);
    const auto kind = peer->type == NGTCP2_CCERR_TYPE_APPLICATION ? QuicClose::Kind::Application : QuicClose::Kind::Transport;
    mark_closed({kind, peer->error_code, ccerr_text(*peer)});
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    mark_closed({QuicClose::Kind::Failed, 0, "connection dropped"});
    return;
  }
  send_close(venlox::quic::close_error_after_read(rv, conn));
  std::string reason = check_refusal ? *check_refusal : std::string("QUIC error: ") + ngtcp2_strerror(rv);
  mark_closed({QuicClose::Kind::Failed, 0, std::move(reason)});
}

void ConnState::send_close(const ngtcp2_ccerr& error) {
  if (close || ngtcp2_conn_in_closing_period(conn) || ngtcp2_conn_in_draining_period(conn)) return;
  std::array<std::uint8_t, kMaxPacket> buffer;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn, &ps.path, &info, buffer.data(), buffer.size(), &error, quic_now());
  if (n > 0) send_datagram(ps.path, {buffer.data(), static_cast<std::size_t>(n)});
}

void ConnState::mark_closed(QuicClose how) {
  if (close) return;
  close = std::move(how);
  ended.store(true, std::memory_order_release);
  timer.cancel();
  for (auto& [id, stream] : streams) {
    if (!stream->read_error && !stream->fin_received) stream->read_error = std::make_error_code(std::errc::connection_aborted);
    if (!stream->write_error) stream->write_error = std::make_error_code(std::errc::connection_aborted);
    stream->chunks.clear();
    stream->signal.notify();
  }
  signal.notify();
  asio::post(strand, [weak_endpoint = endpoint, self = shared_from_this()] {
    if (auto endpoint = weak_endpoint.lock()) endpoint->unroute(self.get());
  });
}

void ConnState::close_locally(std::uint64_t code, std::string reason) {
  if (close) return;
  ngtcp2_ccerr error;
  ngtcp2_ccerr_default(&error);
  ngtcp2_ccerr_set_application_error(&error, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  send_close(error);
  mark_closed({QuicClose::Kind::Local, code, std::move(reason)});
}

// ---- endpoint internals ----

void QuicStreamEndpoint::Impl::receive_loop_start() {
  asio::co_spawn(
      strand,
      [self = shared_from_this()]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buffer(65536);
        for (;;) {
          udp::endpoint from;
          auto [error, n] =
              co_await self->socket.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
          if (error == asio::error::operation_aborted || !self->socket.is_open()) co_return;
          if (error) continue;
          // Everything that has arrived is taken in before any connection answers, so a
          // burst costs one round of sending and one timer per connection, not one per
          // datagram.
          self->on_datagram(from, {buffer.data(), n});
          for (int more = 0; more < 256; ++more) {
            // A read that never blocks: nothing waiting ends the burst.
            socklen_t length = static_cast<socklen_t>(from.capacity());
            const ssize_t m = ::recvfrom(self->socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                         from.data(), &length);
            if (m < 0) break;
            from.resize(length);
            self->on_datagram(from, {buffer.data(), static_cast<std::size_t>(m)});
          }
          auto touched = std::exchange(self->touched, {});
          for (auto& conn : touched) conn->flush();
        }
      },
      asio::detached);
}

void QuicStreamEndpoint::Impl::on_datagram(const udp::endpoint& from, std::span<const std::uint8_t> datagram) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kIdLength) != 0) return;
  auto it = routes.find(id_key(vc.dcid, vc.dcidlen));
  if (it != routes.end()) {
    auto conn = it->second;  // on_datagram may unroute it
    conn->on_datagram(from, datagram);
    return;
  }
  if (server && !closed) new_attempt(from, datagram);
}

void QuicStreamEndpoint::Impl::new_attempt(const udp::endpoint& from, std::span<const std::uint8_t> datagram) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) return;
  if (hd.type != NGTCP2_PKT_INITIAL) return;
  SocketAddress remote = SocketAddress::from(from);
  std::array<std::uint8_t, kMaxPacket> out;
  const ngtcp2_tstamp now = quic_now();
  ngtcp2_cid odcid;
  const bool validated =
      hd.tokenlen > 0 && hd.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY2 &&
      ngtcp2_crypto_verify_retry_token2(&odcid, hd.token, hd.tokenlen, retry_secret.data(), retry_secret.size(),
                                        hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(&remote.storage),
                                        remote.length, &hd.dcid, kRetryTokenLifetime, now) == 0;
  auto refuse = [&] {
    // Counted before the close goes out, so a peer that has seen its refusal finds it counted.
    ++counters.attempts_refused;
    const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(out.data(), out.size(), hd.version, &hd.scid, &hd.dcid,
                                                                NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    if (n > 0) send_to(from, {out.data(), static_cast<std::size_t>(n)});
  };
  if (!validated) {
    // Every first attempt proves its address with one Retry before any state is kept.
    ngtcp2_cid retry_scid;
    retry_scid.datalen = kIdLength;
    quic_random({retry_scid.data, retry_scid.datalen});
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN2> token;
    const ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token2(
        token.data(), retry_secret.data(), retry_secret.size(), hd.version,
        reinterpret_cast<const ngtcp2_sockaddr*>(&remote.storage), remote.length, &retry_scid, &hd.dcid, now);
    const ngtcp2_ssize n = tokenlen < 0 ? -1
                                        : ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid,
                                                                    &retry_scid, &hd.dcid, token.data(),
                                                                    static_cast<std::size_t>(tokenlen));
    if (n < 0) return refuse();
    send_to(from, {out.data(), static_cast<std::size_t>(n)});
    ++counters.retries_sent;
    return;
  }
  if (server->admit && !server->admit(from)) return refuse();

  auto conn = std::make_shared<ConnState>(shared_from_this(), strand, server->settings);
  conn->server = true;
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  if (!conn->setup_common(s, p) || ngtcp2_crypto_gnutls_configure_server_session(conn->tls) != 0 ||
      gnutls_credentials_set(conn->tls, GNUTLS_CRD_CERTIFICATE, server_credentials) != 0) {
    return refuse();
  }
  set_alpn(*conn, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
  s.token = hd.token;
  s.tokenlen = hd.tokenlen;
  s.token_type = NGTCP2_TOKEN_TYPE_RETRY;
  p.original_dcid = odcid;
  p.original_dcid_present = 1;
  p.retry_scid = hd.dcid;
  p.retry_scid_present = 1;
  ngtcp2_cid scid;
  scid.datalen = kIdLength;
  quic_random({scid.data, scid.datalen});
  SocketAddress local_address = SocketAddress::from(local);
  ngtcp2_path path{local_address.addr(), remote.addr(), nullptr};
  ngtcp2_callbacks callbacks = stream_callbacks(true);
  if (ngtcp2_conn_server_new(&conn->conn, &hd.scid, &scid, &path, hd.version, &callbacks, &s, &p, nullptr, conn.get()) !=
      0) {
    return refuse();
  }
  ngtcp2_conn_set_tls_native_handle(conn->conn, conn->tls);
  conn->apply_keep_alive();
  route({scid.data, scid.datalen}, conn);
  route({hd.dcid.data, hd.dcid.datalen}, conn);
  count_connections();
  accepted.push_back(conn);
  accept_signal.notify();
  conn->on_datagram(from, datagram);
}

// ---- public: endpoint ----

std::expected<std::shared_ptr<QuicStreamEndpoint>, std::string> QuicStreamEndpoint::bind(
    asio::any_io_executor executor, const udp::endpoint& local, std::optional<ServerRole> server) {
  Strand strand = asio::make_strand(executor);
  boost::system::error_code error;
  udp::socket socket(strand);
  socket.open(local.protocol(), error);
  if (!error) socket.bind(local, error);
  if (error) return std::unexpected("binding the QUIC socket: " + error.message());
  auto impl = std::make_shared<Impl>(strand, std::move(socket));
  impl->local = impl->socket.local_endpoint(error);
  if (server) {
    const gnutls_datum_t cert{const_cast<unsigned char*>(server->identity.certificate_der.data()),
                              static_cast<unsigned>(server->identity.certificate_der.size())};
    const gnutls_datum_t key{const_cast<unsigned char*>(server->identity.private_key_der.data()),
                             static_cast<unsigned>(server->identity.private_key_der.size())};
    if (gnutls_certificate_allocate_credentials(&impl->server_credentials) != 0) return std::unexpected("TLS credentials");
    if (const int rv = gnutls_certificate_set_x509_key_mem2(impl->server_credentials, &cert, &key, GNUTLS_X509_FMT_DER,
                                                            nullptr, GNUTLS_PKCS_PLAIN);
        rv < 0) {
      return std::unexpected(std::string("the server certificate or key is not usable: ") + gnutls_strerror(rv));
    }
    if (!crypto::random_fill(impl->retry_secret)) return std::unexpected("no random source for Retry tokens");
    impl->server = std::move(server);
  }
  impl->receive_loop_start();
  return std::shared_ptr<QuicStreamEndpoint>(new QuicStreamEndpoint(std::move(impl)));
}

QuicStreamEndpoint::~QuicStreamEndpoint() {
  asio::post(impl_->strand, [impl = impl_] {
    impl->closed = true;
    auto routes = impl->routes;
    for (auto& [id, conn] : routes) conn->close_locally(0, "");
    boost::system::error_code ignored;
    impl->socket.close(ignored);
    impl->accept_signal.notify();
  });
}

udp::endpoint QuicStreamEndpoint::local_endpoint() const { return impl_->local; }
const QuicEndpointCounters& QuicStreamEndpoint::counters() const { return impl_->counters; }

namespace {

using ConnectResult = std::expected<std::shared_ptr<QuicConnection>, std::string>;
using StreamOpenResult = std::expected<std::shared_ptr<QuicStream>, std::string>;

std::string close_text(const ConnState& state) {
  return state.close && !state.close->reason.empty() ? state.close->reason : std::string("connection closed");
}

asio::awaitable<ConnectResult> connect_on_strand(std::shared_ptr<QuicStreamEndpoint::Impl> impl, udp::endpoint server,
                                                 QuicStreamSettings settings, PeerCertificateCheck check,
                                                 std::string server_name) {
  if (impl->closed) co_return std::unexpected(std::string("endpoint closed"));
  auto conn = std::make_shared<ConnState>(impl, impl->strand, settings);
  conn->check = std::move(check);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  if (!conn->setup_common(s, p) || ngtcp2_crypto_gnutls_configure_client_session(conn->tls) != 0 ||
      gnutls_certificate_allocate_credentials(&conn->client_credentials) != 0 ||
      gnutls_credentials_set(conn->tls, GNUTLS_CRD_CERTIFICATE, conn->client_credentials) != 0) {
    co_return std::unexpected(std::string("TLS session set-up failed"));
  }
  gnutls_session_set_verify_function(conn->tls, verify_peer);
  set_alpn(*conn, GNUTLS_ALPN_MANDATORY);
  if (!server_name.empty()) gnutls_server_name_set(conn->tls, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
  ngtcp2_cid dcid, scid;
  dcid.datalen = kIdLength;
  scid.datalen = kIdLength;
  quic_random({dcid.data, dcid.datalen});
  quic_random({scid.data, scid.datalen});
  SocketAddress local = SocketAddress::from(impl->local);
  SocketAddress remote = SocketAddress::from(server);
  ngtcp2_path path{local.addr(), remote.addr(), nullptr};
  ngtcp2_callbacks callbacks = stream_callbacks(false);
  const int rv = ngtcp2_conn_client_new(&conn->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &s, &p,
                                        nullptr, conn.get());
  if (rv != 0) co_return std::unexpected(std::string("QUIC connect: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn->conn, conn->tls);
  conn->apply_keep_alive();
  impl->route({scid.data, scid.datalen}, conn);
  impl->count_connections();
  conn->flush();
  co_return std::make_shared<QuicConnection>(conn);
}

asio::awaitable<ConnectResult> accept_on_strand(std::shared_ptr<QuicStreamEndpoint::Impl> impl) {
  while (!impl->closed && impl->accepted.empty()) co_await impl->accept_signal.next();
  if (impl->accepted.empty()) co_return std::unexpected(std::string("endpoint closed"));
  auto conn = impl->accepted.front();
  impl->accepted.pop_front();
  co_return std::make_shared<QuicConnection>(conn);
}

asio::awaitable<void> close_endpoint_on_strand(std::shared_ptr<QuicStreamEndpoint::Impl> impl, std::uint64_t code,
                                               std::string reason) {
  impl->closed = true;
  auto routes = impl->routes;
  for (auto& [id, conn] : routes) conn->close_locally(code, reason);
  impl->accepted.clear();
  impl->accept_signal.notify();
  co_return;
}

asio::awaitable<std::expected<void, std::string>> handshake_on_strand(std::shared_ptr<ConnState> state) {
  while (!state->handshake_done && !state->close) co_await state->signal.next();
  if (state->handshake_done) co_return std::expected<void, std::string>();
  co_return std::unexpected(close_text(*state));
}

asio::awaitable<StreamOpenResult> open_on_strand(std::shared_ptr<QuicConnection> self) {
  auto state = self->state();
  for (;;) {
    while (!state->close && !(state->handshake_done && ngtcp2_conn_get_streams_bidi_left(state->conn) > 0))
      co_await state->signal.next();
    if (state->close) co_return std::unexpected(close_text(*state));
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(state->conn, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) continue;
    if (rv != 0) co_return std::unexpected(std::string("opening a stream: ") + ngtcp2_strerror(rv));
    auto stream = std::make_shared<StreamState>(state->strand, id, state->settings.send_window);
    state->streams[id] = stream;
    co_return std::make_shared<QuicStream>(self, stream);
  }
}

asio::awaitable<StreamOpenResult> accept_stream_on_strand(std::shared_ptr<QuicConnection> self) {
  auto state = self->state();
  while (!state->close && state->incoming.empty()) co_await state->signal.next();
  if (state->incoming.empty()) co_return std::unexpected(close_text(*state));
  auto stream = state->incoming.front();
  state->incoming.pop_front();
  co_return std::make_shared<QuicStream>(self, stream);
}

asio::awaitable<void> close_on_strand(std::shared_ptr<ConnState> state, std::uint64_t code, std::string reason) {
  state->close_locally(code, std::move(reason));
  co_return;
}

asio::awaitable<QuicClose> closed_on_strand(std::shared_ptr<ConnState> state) {
  while (!state->close) co_await state->signal.next();
  co_return *state->close;
}

asio::awaitable<QuicConnection::Info> info_on_strand(std::shared_ptr<ConnState> state) {
  QuicConnection::Info info;
  info.handshake_completed = state->handshake_done;
  info.alpn = negotiated_alpn(state->tls);
  info.remote = endpoint_of(ngtcp2_conn_get_path(state->conn)->remote);
  if (!state->close) {
    info.bidi_streams_left = ngtcp2_conn_get_streams_bidi_left(state->conn);
    info.uni_streams_left = ngtcp2_conn_get_streams_uni_left(state->conn);
  }
  info.streams_accepted = state->streams_accepted;
  info.close = state->close;
  co_return info;
}

asio::awaitable<StreamResult<std::size_t>> read_on_strand(std::shared_ptr<ConnState> conn,
                                                          std::shared_ptr<StreamState> stream,
                                                          std::span<std::uint8_t> into) {
  if (into.empty()) co_return std::size_t{0};
  while (stream->received_bytes == 0 && !stream->fin_received && !stream->read_error) co_await stream->signal.next();
  if (stream->received_bytes == 0) {
    if (stream->fin_received) co_return std::size_t{0};
    co_return std::unexpected(*stream->read_error);
  }
  std::size_t copied = 0;
  while (copied < into.size() && !stream->received.empty()) {
    auto& front = stream->received.front();
    const std::size_t n = std::min(into.size() - copied, front.size() - stream->received_front_at);
    std::memcpy(into.data() + copied, front.data() + stream->received_front_at, n);
    copied += n;
    stream->received_front_at += n;
    if (stream->received_front_at == front.size()) {
      stream->received.pop_front();
      stream->received_front_at = 0;
    }
  }
  stream->received_bytes -= copied;
  if (!conn->close) {
    // The reader took them: the peer may send as much more.
    ngtcp2_conn_extend_max_stream_offset(conn->conn, stream->id, copied);
    ngtcp2_conn_extend_max_offset(conn->conn, copied);
    conn->post_flush();
  }
  co_return copied;
}

asio::awaitable<StreamResult<void>> write_on_strand(std::shared_ptr<ConnState> conn, std::shared_ptr<StreamState> stream,
                                                    std::span<const std::uint8_t> bytes) {
  while (!stream->write_error && stream->written - stream->acked >= stream->send_window) co_await stream->signal.next();
  if (stream->write_error) co_return std::unexpected(*stream->write_error);
  if (stream->fin_queued) co_return std::unexpected(std::make_error_code(std::errc::broken_pipe));
  stream->pending.insert(stream->pending.end(), bytes.begin(), bytes.end());
  stream->written += bytes.size();
  conn->post_flush();
  co_return StreamResult<void>();
}

asio::awaitable<StreamResult<void>> flush_on_strand(std::shared_ptr<ConnState> conn, std::shared_ptr<StreamState> stream,
                                                    bool finish) {
  if (stream->write_error) co_return std::unexpected(*stream->write_error);
  if (finish) stream->fin_queued = true;
  conn->flush();
  co_return StreamResult<void>();
}

asio::awaitable<void> reset_on_strand(std::shared_ptr<ConnState> conn, std::shared_ptr<StreamState> stream,
                                      std::uint64_t code) {
  if (conn->close || stream->closed || stream->reset_sent) co_return;
  ngtcp2_conn_shutdown_stream(conn->conn, 0, stream->id, code);
  stream->reset_sent = true;
  stream->chunks.clear();
  stream->pending.clear();
  if (!stream->write_error) stream->write_error = std::make_error_code(std::errc::connection_reset);
  if (!stream->read_error && !stream->fin_received) stream->read_error = std::make_error_code(std::errc::connection_reset);
  stream->signal.notify();
  conn->flush();
}

}  // namespace

asio::awaitable<ConnectResult> QuicStreamEndpoint::connect(udp::endpoint server, QuicStreamSettings settings,
                                                           PeerCertificateCheck check, std::string server_name) {
  auto body = connect_on_strand(impl_, server, std::move(settings), std::move(check), std::move(server_name));
  auto hop = on_strand(impl_->strand, std::move(body));
  co_return co_await std::move(hop);
}

asio::awaitable<ConnectResult> QuicStreamEndpoint::accept() {
  auto hop = on_strand(impl_->strand, accept_on_strand(impl_));
  co_return co_await std::move(hop);
}

asio::awaitable<void> QuicStreamEndpoint::close(std::uint64_t app_error_code, std::string reason) {
  auto body = close_endpoint_on_strand(impl_, app_error_code, std::move(reason));
  auto hop = on_strand(impl_->strand, std::move(body));
  co_await std::move(hop);
}

QuicConnection::QuicConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

QuicConnection::~QuicConnection() {
  // What the streams still carry is delivered first; then the connection closes.
  asio::post(state_->strand, [state = state_] {
    state->abandoned = true;
    state->close_when_done();
  });
}

asio::awaitable<std::expected<void, std::string>> QuicConnection::handshake() {
  auto hop = on_strand(state_->strand, handshake_on_strand(state_));
  co_return co_await std::move(hop);
}

asio::awaitable<StreamOpenResult> QuicConnection::open_stream() {
  auto hop = on_strand(state_->strand, open_on_strand(shared_from_this()));
  co_return co_await std::move(hop);
}

bool QuicConnection::has_ended() const { return state_->ended.load(std::memory_order_acquire); }

asio::awaitable<StreamOpenResult> QuicConnection::accept_stream() {
  auto hop = on_strand(state_->strand, accept_stream_on_strand(shared_from_this()));
  co_return co_await std::move(hop);
}

asio::awaitable<void> QuicConnection::close(std::uint64_t app_error_code, std::string reason) {
  auto body = close_on_strand(state_, app_error_code, std::move(reason));
  auto hop = on_strand(state_->strand, std::move(body));
  co_await std::move(hop);
}

asio::awaitable<QuicClose> QuicConnection::closed() {
  auto hop = on_strand(state_->strand, closed_on_strand(state_));
  co_return co_await std::move(hop);
}

asio::awaitable<QuicConnection::Info> QuicConnection::info() {
  auto hop = on_strand(state_->strand, info_on_strand(state_));
  co_return co_await std::move(hop);
}

QuicStream::QuicStream(std::shared_ptr<QuicConnection> connection, std::shared_ptr<State> state)
    : connection_(std::move(connection)), state_(std::move(state)) {}

QuicStream::~QuicStream() {
  auto conn = connection_->state();
  asio::post(conn->strand, [conn, stream = state_] {
    if (stream->closed || conn->close || !conn->streams.contains(stream->id)) return;
    if (!stream->fin_queued && !stream->reset_sent) {
      // Dropped before its sending side was finished: nothing more will come of it.
      ngtcp2_conn_shutdown_stream(conn->conn, 0, stream->id, 0);
      stream->reset_sent = true;
      stream->chunks.clear();
    } else if (!stream->fin_received) {
      ngtcp2_conn_shutdown_stream_read(conn->conn, 0, stream->id, 0);
    }
    conn->post_flush();
  });
}

std::int64_t QuicStream::id() const { return state_->id; }

asio::awaitable<StreamResult<std::size_t>> QuicStream::read_some(std::span<std::uint8_t> into) {
  auto conn = connection_->state();
  auto hop = on_strand(conn->strand, read_on_strand(conn, state_, into));
  co_return co_await std::move(hop);
}

asio::awaitable<StreamResult<void>> QuicStream::write(std::span<const std::uint8_t> bytes) {
  auto conn = connection_->state();
  auto hop = on_strand(conn->strand, write_on_strand(conn, state_, bytes));
  co_return co_await std::move(hop);
}

asio::awaitable<StreamResult<void>> QuicStream::flush() {
  auto conn = connection_->state();
  auto hop = on_strand(conn->strand, flush_on_strand(conn, state_, false));
  co_return co_await std::move(hop);
}

asio::awaitable<StreamResult<void>> QuicStream::shutdown() {
  auto conn = connection_->state();
  auto hop = on_strand(conn->strand, flush_on_strand(conn, state_, true));
  co_return co_await std::move(hop);
}

asio::awaitable<void> QuicStream::reset(std::uint64_t app_error_code) {
  auto conn = connection_->state();
  auto hop = on_strand(conn->strand, reset_on_strand(conn, state_, app_error_code));
  co_await std::move(hop);
}

}  // namespace venlox::core::net::quic
