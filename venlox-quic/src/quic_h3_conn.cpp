#include "venlox/quic/quic_h3_conn.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace venlox::quic {

namespace {

constexpr std::size_t kMaxSessionDatagram = 1452;
// On a loopback path there is no link to fit a datagram to: one carries 16 KiB, so a
// mebibyte request or answer crosses in about 64 datagrams instead of 720, each of them a
// system call, a packet protection and an acknowledgement on both sides.
constexpr std::size_t kLoopbackDatagram = 16 * 1024;
constexpr std::uint64_t kStreamWindow = 256 * 1024;
constexpr std::uint64_t kConnectionWindow = 1024 * 1024;
// The peer's finished request streams give their places back this many at a time. One
// MAX_STREAMS frame per request was a datagram of its own each time, and the peer's
// acknowledgement of it another; of the 100 places the peer then always has 91 or more.
constexpr std::uint64_t kStreamPlacesReturned = 10;
// How long an acknowledgement may wait for the packet this side sends next (the answer to a
// request that was just read, the caller's next request after an answer). On a loopback
// path the library's own delay is an eighth of a round trip, so each packet was acknowledged
// by a datagram of its own; far below the 25 ms the peer allows for, so its timers hold.
constexpr ngtcp2_duration kAcknowledgementHold = 1 * NGTCP2_MILLISECONDS;

QuicH3Conn* self_of(void* user_data) { return static_cast<QuicH3Conn*>(user_data); }

bool is_loopback(const ngtcp2_addr& address) {
  if (!address.addr) return false;
  if (address.addr->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address.addr);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address.addr->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address.addr);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  return false;
}

}  // namespace

// The C callbacks, forwarding to the connection object.
struct QuicCallbacks {
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
    quic_random({cid->data, cidlen});
    cid->datalen = cidlen;
    quic_random({token, NGTCP2_STATELESS_RESET_TOKENLEN});
    self_of(user)->on_new_source_id({cid->data, cid->datalen});
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* user) {
    self_of(user)->on_handshake_completed();
    return 0;
  }

  static int early_data_rejected(ngtcp2_conn*, void* user) {
    auto* self = self_of(user);
    // The peer discarded everything sent early; the HTTP/3 session state goes with it.
    if (self->h3_) {
      nghttp3_conn_del(self->h3_);
      self->h3_ = nullptr;
    }
    self->on_early_data_rejected();
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data,
                              size_t datalen, void* user, void*) {
    auto* self = self_of(user);
    if (!self->h3_) {
      self->early_stream_data_.push_back(
          {stream_id, std::vector<std::uint8_t>(data, data + datalen), (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0});
      return 0;
    }
    const nghttp3_ssize consumed =
        nghttp3_conn_read_stream(self->h3_, stream_id, data, datalen, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    if (consumed < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, static_cast<uint64_t>(consumed));
    ngtcp2_conn_extend_max_offset(conn, static_cast<uint64_t>(consumed));
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t datalen, void* user, void*) {
    auto* self = self_of(user);
    if (self->h3_ && nghttp3_conn_add_ack_offset(self->h3_, stream_id, datalen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }

  static int stream_close(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t app_error_code, void* user, void*) {
    auto* self = self_of(user);
    if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) app_error_code = NGHTTP3_H3_NO_ERROR;
    if (self->h3_) {
      const int rv = nghttp3_conn_close_stream(self->h3_, stream_id, app_error_code);
      if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    self->on_stream_close(stream_id, app_error_code);
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t, void* user, void*) {
    auto* self = self_of(user);
    if (self->h3_) nghttp3_conn_shutdown_stream_read(self->h3_, stream_id);
    return 0;
  }

  static int stream_stop_sending(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user, void*) {
    auto* self = self_of(user);
    if (self->h3_) nghttp3_conn_shutdown_stream_read(self->h3_, stream_id);
    return 0;
  }

  static int extend_max_stream_data(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user, void*) {
    auto* self = self_of(user);
    if (self->h3_) nghttp3_conn_unblock_stream(self->h3_, stream_id);
    return 0;
  }

  static int extend_max_remote_streams_bidi(ngtcp2_conn*, uint64_t max_streams, void* user) {
    auto* self = self_of(user);
    if (self->h3_) nghttp3_conn_set_max_client_streams_bidi(self->h3_, max_streams);
    return 0;
  }

  // ---- HTTP/3 ----

  static int h3_acked(nghttp3_conn*, int64_t, uint64_t, void*, void*) { return 0; }
  // A finished request stream of the peer (the server's side) frees its place, so the
  // peer may open another; without this a connection serves only the first 100 requests.
  // The places go back in tens (kStreamPlacesReturned).
  static int h3_stream_close(nghttp3_conn*, int64_t stream_id, uint64_t, void* user, void*) {
    auto* self = self_of(user);
    if (ngtcp2_is_bidi_stream(stream_id) && !ngtcp2_conn_is_local_stream(self->conn_, stream_id) &&
        ++self->peer_streams_finished_ >= kStreamPlacesReturned) {
      ngtcp2_conn_extend_max_streams_bidi(self->conn_, std::exchange(self->peer_streams_finished_, 0));
    }
    return 0;
  }
  static int h3_recv_data(nghttp3_conn*, int64_t stream_id, const uint8_t* data, size_t datalen, void* user, void*) {
    self_of(user)->on_body(stream_id, {data, datalen});
    return 0;
  }
  static int h3_deferred_consume(nghttp3_conn*, int64_t stream_id, size_t consumed, void* user, void*) {
    self_of(user)->consume(stream_id, consumed);
    return 0;
  }
  static int h3_begin_headers(nghttp3_conn*, int64_t stream_id, void* user, void*) {
    self_of(user)->on_begin_headers(stream_id);
    return 0;
  }
  static int h3_recv_header(nghttp3_conn*, int64_t stream_id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                            uint8_t, void* user, void*) {
    const nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
    const nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
    self_of(user)->on_header(stream_id, {reinterpret_cast<const char*>(n.base), n.len},
                             {reinterpret_cast<const char*>(v.base), v.len});
    return 0;
  }
  static int h3_end_headers(nghttp3_conn*, int64_t stream_id, int fin, void* user, void*) {
    self_of(user)->on_end_headers(stream_id, fin != 0);
    return 0;
  }
  static int h3_end_stream(nghttp3_conn*, int64_t stream_id, void* user, void*) {
    self_of(user)->on_end_stream(stream_id);
    return 0;
  }
  static int h3_stop_sending(nghttp3_conn*, int64_t stream_id, uint64_t code, void* user, void*) {
    ngtcp2_conn_shutdown_stream_read(self_of(user)->conn_, 0, stream_id, code);
    return 0;
  }
  static int h3_reset_stream(nghttp3_conn*, int64_t stream_id, uint64_t code, void* user, void*) {
    ngtcp2_conn_shutdown_stream_write(self_of(user)->conn_, 0, stream_id, code);
    return 0;
  }
  static nghttp3_ssize h3_read_data(nghttp3_conn*, int64_t stream_id, nghttp3_vec* vec, size_t veccnt,
                                    uint32_t* pflags, void* user, void*) {
    return self_of(user)->read_body(stream_id, vec, veccnt, pflags);
  }
};

QuicH3Conn::QuicH3Conn(boost::asio::any_io_executor executor, SendDatagram send)
    : executor_(executor), send_(std::move(send)), timer_(executor) {}

QuicH3Conn::~QuicH3Conn() {
  if (h3_) nghttp3_conn_del(h3_);
}

ngtcp2_callbacks QuicH3Conn::base_callbacks() {
  ngtcp2_callbacks cb = common_callbacks();
  cb.get_new_connection_id = QuicCallbacks::get_new_connection_id;
  cb.handshake_completed = QuicCallbacks::handshake_completed;
  cb.tls_early_data_rejected = QuicCallbacks::early_data_rejected;
  cb.recv_stream_data = QuicCallbacks::recv_stream_data;
  cb.acked_stream_data_offset = QuicCallbacks::acked_stream_data_offset;
  cb.stream_close = QuicCallbacks::stream_close;
  cb.stream_reset = QuicCallbacks::stream_reset;
  cb.stream_stop_sending = QuicCallbacks::stream_stop_sending;
  cb.extend_max_stream_data = QuicCallbacks::extend_max_stream_data;
  cb.extend_max_remote_streams_bidi = QuicCallbacks::extend_max_remote_streams_bidi;
  return cb;
}

nghttp3_callbacks QuicH3Conn::base_h3_callbacks() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = QuicCallbacks::h3_acked;
  cb.stream_close = QuicCallbacks::h3_stream_close;
  cb.recv_data = QuicCallbacks::h3_recv_data;
  cb.deferred_consume = QuicCallbacks::h3_deferred_consume;
  cb.begin_headers = QuicCallbacks::h3_begin_headers;
  cb.recv_header = QuicCallbacks::h3_recv_header;
  cb.end_headers = QuicCallbacks::h3_end_headers;
  cb.end_stream = QuicCallbacks::h3_end_stream;
  cb.stop_sending = QuicCallbacks::h3_stop_sending;
  cb.reset_stream = QuicCallbacks::h3_reset_stream;
  return cb;
}

nghttp3_data_reader QuicH3Conn::body_reader() { return nghttp3_data_reader{QuicCallbacks::h3_read_data}; }

void QuicH3Conn::fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, const ngtcp2_path& path) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = quic_now();
  if (is_loopback(path.remote)) {
    settings.max_tx_udp_payload_size = kLoopbackDatagram;
    settings.no_tx_udp_payload_size_shaping = 1;
  }
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_uni = 3;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;  // no keep-alive packets
}

bool QuicH3Conn::start_h3_session(bool server) {
  nghttp3_callbacks callbacks = base_h3_callbacks();
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  const int rv = server ? nghttp3_conn_server_new(&h3_, &callbacks, &settings, nullptr, this)
                        : nghttp3_conn_client_new(&h3_, &callbacks, &settings, nullptr, this);
  if (rv != 0) return false;
  int64_t control = -1, encoder = -1, decoder = -1;
  if (ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) != 0 ||
      nghttp3_conn_bind_control_stream(h3_, control) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &encoder, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &decoder, nullptr) != 0 ||
      nghttp3_conn_bind_qpack_streams(h3_, encoder, decoder) != 0) {
    return false;
  }
  if (server) {
    ngtcp2_transport_params const* local = ngtcp2_conn_get_local_transport_params(conn_);
    nghttp3_conn_set_max_client_streams_bidi(h3_, local->initial_max_streams_bidi);
  }
  for (auto& early : std::exchange(early_stream_data_, {})) {
    const nghttp3_ssize consumed =
        nghttp3_conn_read_stream(h3_, early.stream_id, early.data.data(), early.data.size(), early.fin);
    if (consumed < 0) return false;
    ngtcp2_conn_extend_max_stream_offset(conn_, early.stream_id, static_cast<uint64_t>(consumed));
    ngtcp2_conn_extend_max_offset(conn_, static_cast<uint64_t>(consumed));
  }
  return true;
}

void QuicH3Conn::on_datagram(const udp::endpoint& remote, std::span<const std::uint8_t> datagram) {
  if (closed_) return;
  SocketAddress remote_address = SocketAddress::from(remote);
  const ngtcp2_path* current = ngtcp2_conn_get_path(conn_);
  ngtcp2_path path{current->local, remote_address.addr(), nullptr};
  ngtcp2_pkt_info info{};
  reading_ = true;
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, datagram.data(), datagram.size(), quic_now());
  reading_ = false;
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      mark_closed("connection closed by the peer");
      return;
    }
    send_close(close_error_after_read(rv, conn_));
    mark_closed(std::string("QUIC error: ") + ngtcp2_strerror(rv));
    return;
  }
  last_received_ = quic_now();
  if (std::exchange(hold_requested_, false) && ngtcp2_conn_get_handshake_completed(conn_)) {
    if (hold_until_ == 0) hold_until_ = last_received_ + kAcknowledgementHold;
    arm_timer();
    return;
  }
  flush();
}

void QuicH3Conn::hold_acknowledgement() { hold_requested_ = true; }

void QuicH3Conn::consume(std::int64_t stream_id, std::size_t n) {
  if (closed_ || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, stream_id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  // A body read off a datagram is consumed while the datagram is still being read: the
  // flush after the read sends what this allows, together with the acknowledgement,
  // instead of writing packets from inside the library's read. While an acknowledgement
  // is held the flush at the hold's end (a millisecond at most) sends it.
  if (!reading_ && hold_until_ == 0) flush();
}

void QuicH3Conn::flush() {
  if (closed_) return;
  hold_until_ = 0;
  // As large as the connection may send: 1,452 bytes, or more on a loopback path.
  buffer_.resize(std::max(kMaxSessionDatagram, ngtcp2_conn_get_max_tx_udp_payload_size(conn_)));
  std::span<std::uint8_t> buffer(buffer_);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  const ngtcp2_tstamp ts = quic_now();
  for (int guard = 0; guard < 1024; ++guard) {
    int64_t stream_id = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize count = 0;
    if (h3_ && ngtcp2_conn_get_max_data_left(conn_) > 0) {
      count = nghttp3_conn_writev_stream(h3_, &stream_id, &fin, vec, std::size(vec));
      if (count < 0) {
        send_close(application_error(nghttp3_err_infer_quic_app_error_code(static_cast<int>(count)), {}));
        mark_closed(std::string("HTTP/3 error: ") + nghttp3_strerror(static_cast<int>(count)));
        return;
      }
    }
    ngtcp2_ssize written_data = -1;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &info, buffer.data(), buffer.size(), &written_data,
                                                     flags, stream_id, reinterpret_cast<const ngtcp2_vec*>(vec),
                                                     static_cast<size_t>(count), ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        nghttp3_conn_block_stream(h3_, stream_id);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
        nghttp3_conn_shutdown_stream_write(h3_, stream_id);
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<size_t>(written_data));
        continue;
      }
      send_close(library_error(static_cast<int>(n)));
      mark_closed(std::string("QUIC error: ") + ngtcp2_strerror(static_cast<int>(n)));
      return;
    }
    if (written_data >= 0 && stream_id >= 0 && h3_) {
      nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<size_t>(written_data));
    }
    if (n == 0) break;
    send_(endpoint_of(ps.path.remote), {buffer.data(), static_cast<std::size_t>(n)});
  }
  arm_timer();
}

ngtcp2_tstamp QuicH3Conn::next_due() const {
  // While an acknowledgement is held, nothing is sent before the hold ends.
  return std::max(ngtcp2_conn_get_expiry(conn_), hold_until_);
}

void QuicH3Conn::arm_timer() {
  const ngtcp2_tstamp expiry = next_due();
  // A wait already pending for this moment or an earlier one stays: most flushes move the
  // expiry later (each packet pushes the idle and loss timers on), and moving the wait each
  // time cost a cancelled wait, its posted completion and a kernel timer update per packet.
  // Firing early only finds nothing expired and arms again for the expiry then.
  if (expiry >= armed_expiry_) return;
  armed_expiry_ = expiry;
  const ngtcp2_tstamp now = quic_now();
  const auto wait = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  timer_.expires_after(wait);
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    if (error) return;
    auto self = weak.lock();
    if (!self || self->closed_) return;
    self->armed_expiry_ = UINT64_MAX;
    const int rv = ngtcp2_conn_handle_expiry(self->conn_, quic_now());
    if (rv != 0) {
      self->mark_closed(rv == NGTCP2_ERR_IDLE_CLOSE ? "idle timeout" : std::string("QUIC error: ") + ngtcp2_strerror(rv));
      return;
    }
    self->flush();
  });
}

void QuicH3Conn::send_close(const ngtcp2_ccerr& error) {
  if (closed_) return;
  if (auto packet = close_packet(error)) send_(packet->first, packet->second);
}

void QuicH3Conn::close(std::uint64_t app_error_code, std::string_view reason) {
  if (closed_) return;
  send_close(application_error(app_error_code, reason));
  mark_closed(reason.empty() ? "closed by this side" : std::string(reason));
}

void QuicH3Conn::mark_closed(std::string reason) {
  if (closed_) return;
  closed_ = true;
  close_reason_ = std::move(reason);
  armed_expiry_ = UINT64_MAX;
  timer_.cancel();
  on_closed();
}

std::chrono::nanoseconds QuicH3Conn::rtt() const {
  ngtcp2_conn_info info{};
  ngtcp2_conn_get_conn_info(conn_, &info);
  return std::chrono::nanoseconds(info.smoothed_rtt ? info.smoothed_rtt : info.latest_rtt);
}

bool QuicH3Conn::only_idle_due(std::chrono::nanoseconds margin) const {
  if (closed_) return false;
  ngtcp2_conn_info info{};
  ngtcp2_conn_get_conn_info(conn_, &info);
  if (info.bytes_in_flight != 0) return false;
  const ngtcp2_tstamp expiry = next_due();
  return expiry == UINT64_MAX || expiry > quic_now() + static_cast<ngtcp2_tstamp>(margin.count());
}

bool QuicH3Conn::migrate(const udp::endpoint& new_local, SendDatagram send) {
  if (closed_) return false;
  send_ = std::move(send);
  SocketAddress local = SocketAddress::from(new_local);
  const ngtcp2_path* current = ngtcp2_conn_get_path(conn_);
  ngtcp2_path path{local.addr(), current->remote, nullptr};
  if (ngtcp2_conn_initiate_immediate_migration(conn_, &path, quic_now()) != 0) return false;
  flush();
  return true;
}

std::vector<std::vector<std::uint8_t>> QuicH3Conn::source_ids() const {
  std::vector<ngtcp2_cid> ids(ngtcp2_conn_get_scid(conn_, nullptr));
  ngtcp2_conn_get_scid(conn_, ids.data());
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& id : ids) out.emplace_back(id.data, id.data + id.datalen);
  return out;
}

}  // namespace venlox::quic
