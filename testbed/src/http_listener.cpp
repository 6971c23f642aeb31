/*
 * Runs one accepted plain TCP connection from start to finish: it wraps the socket in a Beast
 * stream, hands that to the shared request loop, and ends the sending side if the loop asks for a
 * polite close.
 */
#include "http_connection.hpp"
#include "listener.hpp"

namespace venlox::testbed {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

asio::awaitable<void> serve_plain_connection(tcp::socket socket, std::shared_ptr<ConnectionRegistry> registry,
                                             ConnectionRegistry::EntryPtr entry, RequestPipeline& pipeline) {
  beast::tcp_stream stream(std::move(socket));
  // Declared after the stream whose socket it is given, so it is destroyed before that stream.
  TrackedConnection tracked(std::move(registry), std::move(entry), stream.socket());
  const ConnectionEnd end = co_await serve_http_connection(stream, Transport::http, pipeline);
  if (end == ConnectionEnd::close_politely) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
}

}  // namespace venlox::testbed
