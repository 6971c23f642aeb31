#pragma once
// The client side of HTTP/3: a shared UDP endpoint per address family that routes
// datagrams to its connections, and the client connection with its request streams.
// All state of an endpoint and its connections lives on one strand; the public operations
// are coroutines that run there. What the connection does with QUIC, TLS and HTTP/3 is
// venlox-quic's (QuicH3Client); this side adds the waits of the request path.
#include <vector>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "venlox/core/net/http_types.hpp"
#include "venlox/quic/quic_h3_client.hpp"
#include "venlox/core/net/server_trust.hpp"

namespace venlox::core::net::quic {

using venlox::quic::quic_now;
using venlox::quic::QuicH3Conn;
using venlox::quic::StoredSession;
using venlox::quic::TlsSessionCache;
using venlox::quic::udp;

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

class QuicEndpoint : public std::enable_shared_from_this<QuicEndpoint> {
 public:
  // Binds "0.0.0.0:0" (IPv4) or "[::]:0" (IPv6) and starts receiving.
  static std::expected<std::shared_ptr<QuicEndpoint>, std::string> bind(Strand strand, bool ipv6);
  ~QuicEndpoint();

  Strand strand() const { return strand_; }
  udp::endpoint local() const { return local_; }
  QuicH3Conn::SendDatagram sender();

  // Routes datagrams addressed to `id` to `conn` (on the strand).
  void route(std::span<const std::uint8_t> id, std::shared_ptr<QuicH3Conn> conn);
  void unroute(const QuicH3Conn* conn);

  // Switches to a fresh socket of the same family; the connections move with it
  // (connection migration). On the strand.
  std::expected<void, std::string> rebind();

 private:
  QuicEndpoint(Strand strand, udp::socket socket, bool ipv6);
  void start_receiving();

  Strand strand_;
  bool ipv6_;
  std::shared_ptr<udp::socket> socket_;
  udp::endpoint local_;
  std::map<std::string, std::shared_ptr<QuicH3Conn>> routes_;
};

struct H3ResponseHead {
  std::uint16_t status = 0;
  HeaderList headers;
};

// The outcome of one request exchange, as the request path sorts it.
struct H3NotSent {
  std::string reason;
};
struct H3FailedAfterSending {
  std::string error;
};

class H3ClientConn final : public venlox::quic::QuicH3Client {
 public:
  // A peer that acknowledges nothing for this long (or three of its probe timeouts, when
  // longer) is taken for gone; while a request is open an idle connection pings every
  // kKeepAlive, and the waits look at the peer every kPeerCheck. A busy machine can hold a
  // live server's acknowledgements back for over a second, so the limit leaves room for that
  // while still ending a dead connection well inside a short outage; a send that got no
  // answer then waits for the server's return by itself (outbox wait_before_retry).
  static constexpr std::chrono::milliseconds kPeerSilenceLimit{3000};
  static constexpr std::chrono::milliseconds kKeepAlive{400};
  static constexpr std::chrono::milliseconds kPeerCheck{100};
  static constexpr const char* kPeerGone = "the server stopped answering";

  // Starts a connection (on the endpoint's strand): the first flight leaves at once. With
  // `try_early_data` and a stored session that allows it, the connection is usable for
  // 0-RTT requests immediately (early_attempt()).
  static std::expected<std::shared_ptr<H3ClientConn>, std::string> connect(std::shared_ptr<QuicEndpoint> endpoint,
                                                                           std::shared_ptr<const ServerVerifier> verifier,
                                                                           std::string host,
                                                                           const udp::endpoint& server,
                                                                           bool try_early_data,
                                                                           std::shared_ptr<TlsSessionCache> sessions);

  // Waits (on the strand) until the handshake completes or the connection fails; the
  // error text on failure, "deadline has elapsed" after `deadline`.
  boost::asio::awaitable<std::expected<void, std::string>> wait_handshake(std::chrono::steady_clock::time_point deadline);

  // One request: opens a stream and sends head and body. H3NotSent when no stream could be
  // opened (nothing left this side).
  std::expected<std::int64_t, H3NotSent> submit(const HttpRequest& request, const UrlParts& url,
                                                const crypto::Bytes& body);
  // The response head of a stream, bounded by `deadline` ("response timed out").
  boost::asio::awaitable<std::expected<H3ResponseHead, std::string>> response_head(
      std::int64_t stream_id, std::chrono::steady_clock::time_point deadline);

  // The next body chunk of a stream: bytes, nothing at the end, or an error. `deadline`
  // bounds the wait for the server; BodyError::Kind::TimedOut when it passes.
  boost::asio::awaitable<std::expected<std::optional<crypto::Bytes>, BodyError>> next_chunk(
      std::int64_t stream_id, std::chrono::steady_clock::time_point deadline);
  // The whole body of a stream whose answer has already arrived to its end, at most `limit`
  // bytes, taken at once: the stream is then done with, as after the last next_chunk.
  // Nothing while more is to come, after a failure, or when the body is larger.
  std::optional<std::deque<crypto::Bytes>> take_whole_body(std::int64_t stream_id, std::size_t limit);
  // The reader is gone: stop the stream.
  void abandon(std::int64_t stream_id);

  // Wakes every waiter of this connection (something changed).
  void notify();

 private:
  H3ClientConn(std::shared_ptr<QuicEndpoint> endpoint, std::shared_ptr<const ServerVerifier> verifier, std::string host);

  struct Stream {
    HeaderList headers;
    std::uint16_t status = 0;
    bool head_done = false;
    std::deque<crypto::Bytes> chunks;
    bool ended = false;
    std::optional<std::string> error;
    std::uint64_t submitted = 0;  // quic_now's clock
  };

  // Waits until `ready()` holds or `deadline` passes; false on the deadline. With `watched`
  // (a stream's id), it also looks at the peer while it waits and closes the connection
  // when the peer has gone silent (peer_gone_since), which settles the stream.
  template <class Ready>
  boost::asio::awaitable<bool> wait_until(Ready ready, std::chrono::steady_clock::time_point deadline,
                                          std::optional<std::int64_t> watched = std::nullopt);
  // True when this side has sent something the peer has not acknowledged, and the peer has
  // said nothing since `since` (or since it last spoke, when later) for longer than the
  // silence limit. A server that was killed, or lost the connection's state in a restart,
  // answers nothing at all; without this a request on its connection would hold on until
  // the response time-out or the idle time-out.
  bool peer_gone_since(std::uint64_t since) const;
  // Keep-alive pings while a request is open, so that a silent peer shows itself even while
  // it takes its time to answer; none on an idle connection.
  void update_keep_alive();

  void on_handshake_completed() override;
  void on_early_data_rejected() override;
  void on_new_source_id(std::span<const std::uint8_t> id) override;
  void on_closed() override;
  void on_header(std::int64_t, std::string_view, std::string_view) override;
  void on_end_headers(std::int64_t, bool) override;
  void on_body(std::int64_t, std::span<const std::uint8_t>) override;
  void on_end_stream(std::int64_t) override;
  void on_stream_close(std::int64_t, std::uint64_t) override;
  bool server_chain_accepted(const std::vector<crypto::Bytes>& chain) override;

  // The endpoint's routing table holds the connection, so the connection only refers back:
  // an endpoint whose transport is gone takes its connections with it.
  std::weak_ptr<QuicEndpoint> endpoint_;
  std::shared_ptr<const ServerVerifier> verifier_;
  std::string host_;
  std::map<std::int64_t, Stream> streams_;
  std::vector<boost::asio::steady_timer*> waiters_;
};

}  // namespace venlox::core::net::quic
