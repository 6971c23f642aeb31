#pragma once
// One ordered, reliable, bidirectional byte stream, whatever carries it: a QUIC stream, a
// TLS layer running over another byte stream, or a TCP socket. Code that reads and writes
// framed messages or copies bytes between two streams is written once against this.
// One task at a time reads, and one at a time writes; reads and writes may overlap.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace venlox::core::net {

template <class T>
using StreamResult = std::expected<T, std::error_code>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // At least one byte into `into` (never more than it holds), or 0 once the peer has
  // finished its sending side and everything before has been read.
  virtual boost::asio::awaitable<StreamResult<std::size_t>> read_some(std::span<std::uint8_t> into) = 0;
  // Takes all of `bytes`; they may wait in the stream until flush().
  virtual boost::asio::awaitable<StreamResult<void>> write(std::span<const std::uint8_t> bytes) = 0;
  // Sends what write() has taken.
  virtual boost::asio::awaitable<StreamResult<void>> flush() = 0;
  // Finishes the sending side after what was written; reading goes on.
  virtual boost::asio::awaitable<StreamResult<void>> shutdown() = 0;
};

// Reads exactly `into.size()` bytes; an end of stream first is unexpected_end_of_stream().
boost::asio::awaitable<StreamResult<void>> read_exact(ByteStream& stream, std::span<std::uint8_t> into);

// The error an end of stream inside an expected field reads as.
std::error_code unexpected_end_of_stream();

// A connected TCP socket as a byte stream (writes go out at once; flush has nothing to do).
class TcpByteStream final : public ByteStream {
 public:
  explicit TcpByteStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  boost::asio::awaitable<StreamResult<std::size_t>> read_some(std::span<std::uint8_t> into) override;
  boost::asio::awaitable<StreamResult<void>> write(std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<StreamResult<void>> flush() override;
  boost::asio::awaitable<StreamResult<void>> shutdown() override;
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace venlox::core::net
