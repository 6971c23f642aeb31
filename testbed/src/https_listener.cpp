/*
 * Serves the requests of a TLS connection through the shared request loop, passing along the
 * negotiated group's name, and closes with a TLS shutdown when the loop ended politely.
 */
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "http_connection.hpp"
#include "venlox/tls/tls_config.hpp"

namespace venlox::testbed {

namespace asio = boost::asio;

namespace {

constexpr auto kShutdownTimeout = std::chrono::seconds(5);

}  // namespace

asio::awaitable<void> serve_https_requests(TlsStream& stream, RequestPipeline& pipeline) {
  auto& tcp = boost::beast::get_lowest_layer(stream);
  const ConnectionEnd end = co_await serve_http_connection(stream, Transport::https, pipeline,
                                                           tls::negotiated_group_name(stream.native_handle()));
  if (end == ConnectionEnd::close_politely) {
    // The shutdown waits for the peer's answer, so a silent peer is cut off by this limit.
    tcp.expires_after(kShutdownTimeout);
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace venlox::testbed
