/*
 * Answers the requests of one TLS connection in turn until the client leaves, a read or write
 * fails, or an answer has to be the last. Each round reads a whole request, picks a file (the
 * hosted one, a 404 or a 405), writes its head and, unless the method is HEAD, sends its body in
 * pieces. Whether the connection closes is decided before the head is written, because the head
 * announces it.
 */
#include "file_host_listener.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "http_connection.hpp"
#include "http_wire.hpp"

namespace venlox::testbed {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::size_t kFileHostPieceBytes = 64 * 1024;
// A request body above 1 MiB fails the read, and the connection ends without an answer.
constexpr std::uint64_t kFileHostLargestRequest = 1 << 20;
// A stalled body stays stalled for longer than any client waits; a stop ends it at once.
constexpr auto kFileHostStallFor = std::chrono::minutes(30);
constexpr auto kFileHostCloseTimeout = std::chrono::seconds(5);

const HostedFile& file_host_not_found() {
  static const HostedFile missing{
      .status = 404,
      .headers = {{"Content-Type", "text/html"}},
      .body = std::make_shared<const std::string>("<!doctype html><title>Not found</title>"),
  };
  return missing;
}

// The head as the file says: its status, its headers, its Location, the length told (or
// chunks), and whether the connection ends after the answer.
std::string file_host_head(const HostedFile& file, bool head_only, bool close_after) {
  // A status Beast does not know still goes out by its number, with Beast's placeholder as the
  // reason.
  const auto reason = http::obsolete_reason(http::int_to_status(file.status));
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", file.status, std::string_view(reason.data(), reason.size()));
  for (const auto& [name, value] : file.headers) head += fmt::format("{}: {}\r\n", name, value);
  if (file.location) head += fmt::format("Location: {}\r\n", *file.location);
  if (file.chunked && !head_only) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    // A told length wins over the real one: 100 told for a body of 40 bytes writes 100 here, and
    // the caller then closes the connection after the 40.
    head += fmt::format("Content-Length: {}\r\n", file.declared_length.value_or(hosted_body_size(file)));
  }
  if (close_after) head += "Connection: close\r\n";
  return head + "\r\n";
}

// The caller keeps offset + count within the body. Generated bytes depend on their absolute
// offset, so the piece size does not change the content.
void fill_file_piece(const HostedFile& file, std::uint64_t offset, std::size_t count, std::string& piece) {
  piece.resize(count);
  if (file.generated_size) {
    for (std::size_t i = 0; i < count; ++i) piece[i] = generated_file_byte(offset + i);
  } else {
    std::copy_n(file.body->data() + offset, count, piece.data());
  }
}

// The body, piece by piece; false when the client went or the body stalled.
asio::awaitable<bool> send_file_body(TlsStream& stream, const HostedFile& file) {
  auto& tcp = beast::get_lowest_layer(stream);
  const std::uint64_t size = hosted_body_size(file);
  // A stall point past the end is cut to the size: with 100 bytes, a stall after 40 sends 40 and
  // one after 500 sends all 100, and both then stall.
  const std::uint64_t sent_before_stall = std::min(size, file.stall_after.value_or(size));
  std::string piece;
  for (std::uint64_t offset = 0; offset < sent_before_stall;) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kFileHostPieceBytes, sent_before_stall - offset));
    fill_file_piece(file, offset, count, piece);
    // A full piece of 65536 bytes is framed with the size 10000 in hex. The count is never 0 here;
    // a chunk of size 0 would end the body early.
    if (file.chunked) piece = fmt::format("{:x}\r\n", count) + piece + "\r\n";
    tcp.expires_after(kWriteTimeout);
    auto [error, written] = co_await asio::async_write(stream, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    if (error) co_return false;
    // Advances by body bytes, not by what was written, which includes the chunk framing.
    offset += count;
  }
  if (file.stall_after) {
    tcp.expires_never();
    asio::steady_timer stalled(co_await asio::this_coro::executor, kFileHostStallFor);
    co_await stalled.async_wait(asio::as_tuple(asio::use_awaitable));
    // False makes the caller drop the connection without a last chunk or a TLS shutdown.
    co_return false;
  }
  if (file.chunked) {
    tcp.expires_after(kWriteTimeout);
    auto [error, written] = co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")),
                                                       asio::as_tuple(asio::use_awaitable));
    if (error) co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> serve_file_host_requests(TlsStream& stream, FileHost& host) {
  auto& tcp = beast::get_lowest_layer(stream);
  // Kept across requests: a read may take in the start of the next request, which the next round
  // needs.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kFileHostLargestRequest);
    tcp.expires_after(kIdleTimeout);
    auto [read_error, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (read_error) co_return;
    const Request request = request_from_header(parser.get().base(), Transport::https);
    const bool head_only = request.method == "HEAD";
    HostedFile file;
    if (request.method != "GET" && !head_only) {
      file = HostedFile{.status = 405, .headers = {{"Allow", "GET, HEAD"}}};
    } else {
      const HostedFile* found = file_host_lookup(host, request);
      file = found ? *found : file_host_not_found();  // a copy: a put while this body is sent replaces the kept one
    }
    // A body longer than its told length leaves bytes no answer owns: nothing can follow it.
    const bool close_after = !parser.get().keep_alive() || file.stall_after.has_value() ||
                             (file.declared_length && *file.declared_length != hosted_body_size(file));
    const std::string head = file_host_head(file, head_only, close_after);
    tcp.expires_after(kWriteTimeout);
    auto [head_error, head_written] =
        co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (head_error) co_return;
    if (!head_only) {
      auto sending = send_file_body(stream, file);
      if (!co_await std::move(sending)) co_return;
    }
    if (close_after) {
      // The shutdown waits for the client's own closing message, so it gets a short limit; its
      // outcome changes nothing.
      tcp.expires_after(kFileHostCloseTimeout);
      co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
  }
}

}  // namespace venlox::testbed
