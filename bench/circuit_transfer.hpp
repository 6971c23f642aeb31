#pragma once
// The bulk transfer the circuit benchmarks time: a TCP sink that counts what each connection
// brought and answers the count, and the sender's side that pushes a total through a circuit
// in pieces, finishes, and reads that count back.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "venlox/core/net/byte_stream.hpp"

namespace venlox::bench {

// What the circuit benchmarks send: 256 MiB in writes of 256 KiB.
inline constexpr std::size_t kBulkTotal = std::size_t{256} << 20;
inline constexpr std::size_t kBulkPiece = 256 * 1024;

// Reads each connection to its end, then answers the count of bytes that arrived (eight
// bytes, big-endian): the sender fails the run when it is not everything it sent.
inline boost::asio::awaitable<void> counting_sink(boost::asio::ip::tcp::acceptor& acceptor, std::size_t piece) {
  namespace asio = boost::asio;
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    asio::co_spawn(
        acceptor.get_executor(),
        [piece](asio::ip::tcp::socket s) -> asio::awaitable<void> {
          std::vector<std::uint8_t> buffer(piece);
          std::uint64_t received = 0;
          for (;;) {
            auto [read_error, n] = co_await s.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            received += n;
            if (read_error) break;
          }
          std::array<std::uint8_t, 8> count{};
          for (std::size_t i = 0; i < count.size(); ++i) count[i] = static_cast<std::uint8_t>(received >> (56 - 8 * i));
          co_await asio::async_write(s, asio::buffer(count), asio::as_tuple(asio::use_awaitable));
        }(std::move(socket)),
        asio::detached);
  }
}

// Writes `piece` until `total` bytes have gone, finishes, and gives what the sink counted;
// none when the circuit failed first.
inline boost::asio::awaitable<std::optional<std::uint64_t>> push_and_count(core::net::ByteStream& circuit,
                                                                           const std::vector<std::uint8_t>& piece,
                                                                           std::size_t total) {
  for (std::size_t sent = 0; sent < total; sent += piece.size()) {
    if (!co_await circuit.write(piece)) co_return std::nullopt;
  }
  if (!co_await circuit.flush() || !co_await circuit.shutdown()) co_return std::nullopt;
  std::array<std::uint8_t, 8> count{};
  auto reading = core::net::read_exact(circuit, count);
  if (!co_await std::move(reading)) co_return std::nullopt;
  std::uint64_t received = 0;
  for (const std::uint8_t byte : count) received = received << 8 | byte;
  co_return received;
}

}  // namespace venlox::bench
