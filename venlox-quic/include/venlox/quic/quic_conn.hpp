#pragma once
// What every QUIC connection holds, whichever session it carries: the ngtcp2 connection,
// its TLS session and credentials, and the reference by which ngtcp2's TLS glue finds the
// connection; with the pieces of the protocol both roles share (the clock, connection IDs,
// addresses, close reasons). The HTTP/3 connection (quic_h3_conn.hpp) and the plain-stream
// connection (quic_stream_conn.hpp) derive from it and drive the connection.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace venlox::quic {

using udp = boost::asio::ip::udp;

// Monotonic nanoseconds, ngtcp2's clock.
ngtcp2_tstamp quic_now();

// Random bytes for connection IDs and tokens.
void quic_random(std::span<std::uint8_t> out);

// The close a connection sends after ngtcp2 refused an incoming packet with `rv`: the TLS
// alert for a handshake failure, else the library's error.
ngtcp2_ccerr close_error_after_read(int rv, ngtcp2_conn* conn);
// The close for a failure of the library itself (`rv`), and for an application's code and
// reason.
ngtcp2_ccerr library_error(int rv);
ngtcp2_ccerr application_error(std::uint64_t code, std::string_view reason);

// The destination connection ID of a datagram's first packet, for routing it to its
// connection; `short_id_length` is the length of the IDs this side hands out, which a short
// header does not carry. None when the packet cannot be read.
std::optional<std::span<const std::uint8_t>> destination_id(std::span<const std::uint8_t> datagram,
                                                            std::size_t short_id_length);

// A socket address ngtcp2 can point at.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  static SocketAddress from(const udp::endpoint& endpoint);
  ngtcp2_addr addr() { return {reinterpret_cast<sockaddr*>(&storage), length}; }
};

// The endpoint an address of ngtcp2's points at.
udp::endpoint endpoint_of(const ngtcp2_addr& addr);

class QuicConn {
 public:
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;

 protected:
  QuicConn();
  virtual ~QuicConn();

  // The connection a TLS session set up with `conn_ref_` belongs to (in GnuTLS callbacks).
  static QuicConn* of_session(gnutls_session_t session);
  // The callbacks every connection answers alike: ngtcp2's TLS glue and random bytes.
  static ngtcp2_callbacks common_callbacks();
  // The CONNECTION_CLOSE for `error` and the address it goes to; none while the connection
  // is already closing or draining, or when none could be written.
  std::optional<std::pair<udp::endpoint, std::vector<std::uint8_t>>> close_packet(const ngtcp2_ccerr& error) const;

  // Filled by the role's set-up.
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
};

}  // namespace venlox::quic
