#pragma once
// HTTP/3 on the HTTPS port's number over UDP (ngtcp2 + nghttp3 with GnuTLS): session
// tickets, 0-RTT with anti-replay, and the same request pipeline as the TCP ports.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "request_pipeline.hpp"
#include "venlox/testbed/server_state.hpp"
#include "venlox/testbed/tls_identity.hpp"

namespace venlox::testbed {

class H3Listener {
 public:
  // Binds 127.0.0.1:<port>/udp and starts serving once `io` runs.
  static std::expected<std::unique_ptr<H3Listener>, std::string> start(boost::asio::io_context& io, std::uint16_t port,
                                                                       const TlsIdentity& identity,
                                                                       RequestPipeline& pipeline, ServerState& state);
  ~H3Listener();
  // Closes every connection (CONNECTION_CLOSE); the listener keeps accepting.
  void close_connections();
  // Whether no open connection has anything to send (nothing unacknowledged, no timer due)
  // within `margin`.
  bool connections_quiet(std::chrono::nanoseconds margin);
  // Closes the socket and every connection.
  void stop();

  struct Impl;

 private:
  explicit H3Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace venlox::testbed
