#pragma once
// HTTP/1.1 with keep-alive over any byte stream (plain TCP or TLS): reads requests,
// hands them to the pipeline, writes the answers.
#include <chrono>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "connection_registry.hpp"
#include "http_wire.hpp"
#include "listener.hpp"
#include "request_pipeline.hpp"

namespace venlox::testbed {

inline constexpr std::uint64_t kMaxBodyBytes = 64ull << 20;
inline constexpr auto kIdleTimeout = std::chrono::seconds(120);
inline constexpr auto kWriteTimeout = std::chrono::seconds(60);
inline constexpr auto kLingerTimeout = std::chrono::seconds(2);

// Whether the connection should still be closed politely (TLS close_notify) or is
// already gone.
enum class ConnectionEnd { close_politely, already_closed };

template <class Stream>
boost::asio::awaitable<void> refuse_too_large(Stream& stream, const Request& request, unsigned version,
                                              std::chrono::system_clock::time_point received,
                                              RequestPipeline& pipeline) {
  namespace asio = boost::asio;
  auto& tcp = boost::beast::get_lowest_layer(stream);
  const Response refusal = error_response(413, "payload_too_large", "bodies are limited to 64 MiB");
  pipeline.log_refused(request, received, refusal.status);
  auto wire = to_wire_response(refusal, version, false);
  tcp.expires_after(kWriteTimeout);
  auto [write_error, written] = co_await boost::beast::http::async_write(stream, wire, asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return;
  // Read and discard what the client still sends for a moment, so that closing does
  // not reset the connection before the client has read the refusal.
  boost::system::error_code ignored;
  tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  tcp.expires_after(kLingerTimeout);
  std::array<char, 64 * 1024> scratch;
  for (;;) {
    auto [read_error, n] = co_await tcp.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (read_error) break;
  }
}

template <class Stream>
boost::asio::awaitable<ConnectionEnd> serve_http_connection(Stream& stream, Transport transport,
                                                            RequestPipeline& pipeline, std::string tls_group = {}) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  auto& tcp = beast::get_lowest_layer(stream);
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBodyBytes);
    tcp.expires_after(kIdleTimeout);
    auto [header_error, header_size] =
        co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    const auto received = std::chrono::system_clock::now();
    if (header_error == http::error::body_limit) {
      co_await refuse_too_large(stream, request_from_header(parser.get().base(), transport), parser.get().version(),
                                received, pipeline);
      co_return ConnectionEnd::already_closed;
    }
    if (header_error) co_return ConnectionEnd::already_closed;
    const unsigned version = parser.get().version();

    // Clients that wait for permission before a large body get it here.
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, version};
      auto [error, n] = co_await http::async_write(stream, go_on, asio::as_tuple(asio::use_awaitable));
      if (error) co_return ConnectionEnd::already_closed;
    }
    auto [body_error, body_size] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (body_error == http::error::body_limit) {
      co_await refuse_too_large(stream, request_from_header(parser.get().base(), transport), version, received,
                                pipeline);
      co_return ConnectionEnd::already_closed;
    }
    if (body_error) co_return ConnectionEnd::already_closed;

    const bool keep_alive = parser.get().keep_alive();
    Request request = request_from_header(parser.get().base(), transport);
    request.body = std::move(parser.get().body());
    request.tls_group = tls_group;

    tcp.expires_never();  // a delay control or a slow handler is not an idle client
    std::optional<Response> answer = co_await pipeline.answer(request, received);
    if (!answer) {
      beast::error_code ignored;
      tcp.socket().close(ignored);
      co_return ConnectionEnd::already_closed;
    }
    auto wire = to_wire_response(std::move(*answer), version, keep_alive);
    tcp.expires_after(kWriteTimeout);
    auto [write_error, written] = co_await http::async_write(stream, wire, asio::as_tuple(asio::use_awaitable));
    if (write_error) co_return ConnectionEnd::already_closed;
    if (!wire.keep_alive()) co_return ConnectionEnd::close_politely;
  }
}

// The testbed's plain HTTP port, and the requests of a TLS connection its HTTPS ports have
// shaken hands on: both through the request pipeline.
boost::asio::awaitable<void> serve_plain_connection(boost::asio::ip::tcp::socket socket,
                                                    std::shared_ptr<ConnectionRegistry> registry,
                                                    ConnectionRegistry::EntryPtr entry, RequestPipeline& pipeline);
boost::asio::awaitable<void> serve_https_requests(TlsStream& stream, RequestPipeline& pipeline);

}  // namespace venlox::testbed
