#pragma once
// One QUIC connection of either role carrying plain bidirectional byte streams (no HTTP/3):
// the ngtcp2 connection and its TLS 1.3 session, the packets it reads and writes, its timer,
// and what each stream has received and has yet to send. The endpoint above it owns the
// socket, routes datagrams here and decides whom it admits; it learns of what happens
// through the hooks below. Every member runs on the connection's executor (a strand).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "venlox/crypto/bytes.hpp"
#include "venlox/quic/quic_conn.hpp"

namespace venlox::quic {

// What a connection offers and allows, per caller. The defaults are the relay's.
struct QuicStreamSettings {
  std::vector<std::string> alpn;         // in order of preference
  std::uint64_t peer_bidi_streams = 4;   // bidirectional streams the peer may have open at once
  std::uint64_t peer_uni_streams = 0;    // unidirectional streams the peer may open
  std::uint64_t stream_receive_window = 1'250'000;
  std::optional<std::uint64_t> connection_receive_window;  // none: unlimited
  std::uint64_t send_window = 10'000'000;  // bytes a stream buffers before a writer waits
  std::chrono::milliseconds initial_rtt{333};
  std::size_t initial_packet_size = 1200;  // also the smallest packet the path must carry
  bool datagrams = true;                   // the peer may send QUIC datagrams
  bool migration = true;                   // the peer may move to another address
  std::chrono::milliseconds idle_timeout{30'000};
  std::optional<std::chrono::milliseconds> keep_alive;  // none: no keep-alive packets
};

// The server's identity: a DER certificate and its PKCS#8 DER key.
struct QuicServerIdentity {
  crypto::Bytes certificate_der;
  crypto::Bytes private_key_der;
};

// The client's check of the server certificate (end-entity DER); the error is the refusal's
// text, which the failed handshake then reports.
using PeerCertificateCheck = std::function<std::expected<void, std::string>(crypto::ByteView end_entity)>;

// How a connection ended.
struct QuicClose {
  enum class Kind : std::uint8_t { Transport, Application, IdleTimeout, Local, Failed };
  Kind kind = Kind::Local;
  std::uint64_t code = 0;
  std::string reason;
};

// The server's certificate and key, loaded once for every connection it accepts.
class ServerCredentials {
 public:
  static std::expected<std::shared_ptr<ServerCredentials>, std::string> load(const QuicServerIdentity& identity);
  ~ServerCredentials();
  ServerCredentials(const ServerCredentials&) = delete;
  ServerCredentials& operator=(const ServerCredentials&) = delete;
  gnutls_certificate_credentials_t handle() const { return handle_; }

 private:
  ServerCredentials() = default;
  gnutls_certificate_credentials_t handle_ = nullptr;
};

// The first packet of a connection the server does not know yet. It points into the
// datagram, which must outlive it.
struct ServerAttempt {
  ngtcp2_pkt_hd header{};
  ngtcp2_cid original_dcid{};  // the client's first destination, once validated
  bool validated = false;      // it carries a Retry token of ours for its address
};
// None when the datagram is no Initial packet a server could answer.
std::optional<ServerAttempt> read_server_attempt(std::span<const std::uint8_t> datagram, const udp::endpoint& from,
                                                 std::span<const std::uint8_t> retry_secret);
// The Retry that has the attempt prove its address before any state is kept; empty when
// none could be made.
std::vector<std::uint8_t> retry_packet(const ServerAttempt& attempt, const udp::endpoint& from,
                                       std::span<const std::uint8_t> retry_secret);
// The close that refuses the attempt (CONNECTION_REFUSED); empty when none could be written.
std::vector<std::uint8_t> refusal_packet(const ServerAttempt& attempt);

// One stream's bytes. Received bytes wait in `received` until read; written bytes sit in
// whole chunks (stable while ngtcp2 may still point at them) from `chunks`' first offset on,
// then in `pending` until the next flush hands them over.
struct QuicStreamData {
  QuicStreamData(std::int64_t id, std::uint64_t send_window) : id(id), send_window(send_window) {}
  virtual ~QuicStreamData() = default;
  // Something a reader or writer of the stream waits for has changed.
  virtual void changed() {}

  std::int64_t id;
  std::uint64_t send_window;
  std::deque<crypto::Bytes> received;
  std::size_t received_front_at = 0;
  std::size_t received_bytes = 0;
  bool fin_received = false;
  std::optional<std::error_code> read_error;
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

struct QuicStreamConn : std::enable_shared_from_this<QuicStreamConn>, QuicConn {
  // The length of the connection IDs either role hands out; the endpoint reads short-header
  // destinations with it.
  static constexpr std::size_t kIdLength = 18;

  QuicStreamConn(boost::asio::any_io_executor executor, QuicStreamSettings settings);

  // The client role: the connection towards `server` from `local`, the certificate check
  // and the name sent to the server (none when empty). The connection ID to route the
  // server's packets by, or the failure's text; the first flight leaves with flush().
  std::expected<std::vector<std::uint8_t>, std::string> start_client(const udp::endpoint& local,
                                                                     const udp::endpoint& server,
                                                                     PeerCertificateCheck check,
                                                                     const std::string& server_name);
  // The server role for a validated attempt; the connection IDs to route its packets by,
  // or none when it could not be set up (the attempt is then refused).
  std::optional<std::vector<std::vector<std::uint8_t>>> start_server(const ServerAttempt& attempt,
                                                                     const udp::endpoint& local,
                                                                     const udp::endpoint& remote,
                                                                     const ServerCredentials& credentials);

  // A datagram for this connection.
  void on_datagram(const udp::endpoint& remote, std::span<const std::uint8_t> datagram);
  // Sends whatever is ready, then re-arms the timer; post_flush() does it once, later.
  void flush();
  void post_flush();
  // Closes with an application error code and reason (sends CONNECTION_CLOSE).
  void close_locally(std::uint64_t code, std::string reason);
  // The peer's address answered that nothing listens there: a connection still in its
  // handshake fails with `reason` at once instead of waiting out its idle limit. One that
  // is established keeps going (such an answer is easily forged, and the path may recover).
  void refused_during_handshake(std::string reason);
  // No handle is left: closes once the streams are done.
  void close_when_done() {
    if (abandoned && streams.empty()) close_locally(0, "");
  }

  // Whether a stream of ours may open now.
  bool can_open_stream() const;
  // A new stream of ours, a null one while the peer's limit holds it back, or the library's
  // text.
  std::expected<std::shared_ptr<QuicStreamData>, std::string> open_stream();
  // The reader took `n` bytes: the peer may send as many more.
  void let_peer_send_more(const QuicStreamData& stream, std::size_t n);
  // Abandons both directions of the stream with an application error code.
  void reset_stream(QuicStreamData& stream, std::uint64_t code);
  // The last handle of the stream is gone: one whose sending side was never finished is
  // reset, one still receiving stops reading.
  void drop_stream(QuicStreamData& stream);

  std::string negotiated_alpn() const;
  udp::endpoint remote() const;
  std::uint64_t bidi_streams_left() const;
  std::uint64_t uni_streams_left() const;

  boost::asio::any_io_executor executor;
  QuicStreamSettings settings;
  bool handshake_done = false;
  std::optional<QuicClose> close;
  std::atomic<bool> ended{false};  // close, readable from any thread
  std::map<std::int64_t, std::shared_ptr<QuicStreamData>> streams;
  std::deque<std::shared_ptr<QuicStreamData>> incoming;  // opened by the peer, not yet accepted
  std::size_t streams_accepted = 0;
  bool abandoned = false;

 protected:
  // Hooks of the endpoint above.
  // `bytes` are packets of `segment` bytes each (the last may be shorter) to one address.
  virtual void send_packets(const udp::endpoint& to, std::span<const std::uint8_t> bytes, std::size_t segment) = 0;
  virtual void send_packet(const udp::endpoint& to, std::span<const std::uint8_t> bytes) = 0;
  virtual void on_new_source_id(std::span<const std::uint8_t> id) = 0;
  virtual void on_handshake_completed() {}
  // A datagram was taken in; the answer may wait for the rest of the burst.
  virtual void answer_later() { flush(); }
  // Something a waiter on the connection waits for has changed.
  virtual void changed() {}
  virtual void on_closed() {}
  virtual std::shared_ptr<QuicStreamData> make_stream(std::int64_t id) {
    return std::make_shared<QuicStreamData>(id, settings.send_window);
  }

 private:
  bool setup_common(ngtcp2_settings& s, ngtcp2_transport_params& p);
  void arm_timer();
  void send_close(const ngtcp2_ccerr& error);
  void mark_closed(QuicClose how);
  void drop_stream_chunks(QuicStreamData& stream);
  void apply_keep_alive();
  void set_alpn(unsigned flags);

  boost::asio::steady_timer timer_;
  PeerCertificateCheck check_;
  std::optional<std::string> check_refusal_;
  std::vector<std::string> alpn_storage_;
  bool server_ = false;
  bool flush_posted_ = false;
  std::size_t next_stream_ = 0;  // round-robin start for sending
  std::uint64_t data_left_after_flush_ = 0;  // what the peer's connection window allowed then
  static constexpr ngtcp2_tstamp kTimerIdle = UINT64_MAX - 1;  // no wait of the timer is pending
  ngtcp2_tstamp armed_for_ = kTimerIdle;  // the expiry the timer waits for
  std::vector<std::uint8_t> send_batch_;

  friend struct StreamConnCallbacks;
};

}  // namespace venlox::quic
