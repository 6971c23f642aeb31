#pragma once
// The client role of an HTTP/3 connection: its TLS session (the server's chain handed to a
// check the role above supplies, resumption tickets kept per server for 0-RTT), its request
// streams with the bodies they send, and what the role above asks of the connection while
// requests are open (keep-alive, whether the peer has gone silent). What a request's answer
// means, and who waits for it, is the role above's.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "venlox/crypto/bytes.hpp"
#include "venlox/quic/quic_h3_conn.hpp"

namespace venlox::quic {

// Stored sessions per server (host and port): the TLS ticket and the server's transport
// parameters that 0-RTT must reuse. One cache per transport.
struct StoredSession {
  std::vector<std::uint8_t> ticket;
  std::vector<std::uint8_t> transport_params;
};
struct TlsSessionCache {
  std::mutex mutex;
  std::map<std::string, StoredSession> sessions;
};

// A request's head as it goes out: lower-case names, the pseudo-headers first.
using RequestFields = std::vector<std::pair<std::string, std::string>>;

class QuicH3Client : public QuicH3Conn {
 public:
  // The length of the connection IDs a client hands out, which the endpoint needs to read
  // the destination of a short-header packet.
  static constexpr std::size_t kSourceIdLength = 17;

  bool early_attempt() const { return early_attempt_; }
  bool handshake_done() const { return handshake_done_; }
  bool early_accepted() const { return early_accepted_; }
  bool early_rejected() const { return early_rejected_; }
  bool session_ready() const { return h3_ != nullptr; }

 protected:
  struct ClientStart {
    std::string host;  // the name the server's certificate is checked for, and sent when not an address
    udp::endpoint local;
    udp::endpoint server;
    bool try_early_data = false;
    std::shared_ptr<TlsSessionCache> sessions;
  };

  QuicH3Client(boost::asio::any_io_executor executor, SendDatagram send);

  // Sets up the TLS session and the QUIC connection; with `try_early_data` and a stored
  // session that allows it, the HTTP/3 session starts at once for 0-RTT requests. The
  // connection ID the endpoint routes the server's packets by, or the failure's text. The
  // first flight leaves with the next flush().
  std::expected<std::vector<std::uint8_t>, std::string> start_client(ClientStart start);
  // Whether the server's certificate chain (end entity first) is the one to talk to.
  virtual bool server_chain_accepted(const std::vector<crypto::Bytes>& chain) = 0;

  // Opens a stream and queues the request's head and body; the stream's id, or the library's
  // text when no stream could be opened or the request not queued.
  std::expected<std::int64_t, std::string> submit_request(const RequestFields& fields, const crypto::Bytes& body);
  // Stops a request's stream in both directions (the reader is gone).
  void cancel_request(std::int64_t stream_id);
  // True when this side has sent something the peer has not acknowledged, and the peer has
  // said nothing since `since` (quic_now's clock), or since it last spoke when later, for
  // longer than `limit` or three of its probe timeouts, whichever is longer.
  bool peer_silent_since(std::uint64_t since, std::chrono::nanoseconds limit) const;
  // Pings the peer every `interval` while the connection is idle; none without one.
  void set_keep_alive(std::optional<std::chrono::nanoseconds> interval);

  // The role above calls these first in its own overrides.
  void on_handshake_completed() override;
  void on_early_data_rejected() override;
  void on_stream_close(std::int64_t stream_id, std::uint64_t app_error_code) override;

 private:
  nghttp3_ssize read_body(std::int64_t, nghttp3_vec*, std::size_t, std::uint32_t*) override;

  static int verify_certificate(gnutls_session_t session);
  static int on_ticket(gnutls_session_t session, unsigned type, unsigned when, unsigned incoming,
                       const gnutls_datum_t* message);

  std::string ticket_key_;
  std::shared_ptr<TlsSessionCache> sessions_;
  bool early_attempt_ = false;
  bool handshake_done_ = false;
  bool early_accepted_ = false;
  bool early_rejected_ = false;
  // Request bodies stay until their QUIC stream closes: the library may resend from them
  // until the server has acknowledged every byte.
  struct Outgoing {
    crypto::Bytes bytes;
    bool given = false;
  };
  std::map<std::int64_t, Outgoing> outgoing_;
};

}  // namespace venlox::quic
