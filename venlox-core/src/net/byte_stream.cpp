#include "venlox/core/net/byte_stream.hpp"

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace venlox::core::net {

namespace asio = boost::asio;

namespace {

class StreamErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "venlox.stream"; }
  std::string message(int) const override { return "unexpected end of stream"; }
};

const StreamErrorCategory& stream_error_category() {
  static const StreamErrorCategory category;
  return category;
}

}  // namespace

std::error_code unexpected_end_of_stream() { return {1, stream_error_category()}; }

asio::awaitable<StreamResult<void>> read_exact(ByteStream& stream, std::span<std::uint8_t> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    auto n = co_await stream.read_some(into.subspan(got));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(unexpected_end_of_stream());
    got += *n;
  }
  co_return StreamResult<void>{};
}

asio::awaitable<StreamResult<std::size_t>> TcpByteStream::read_some(std::span<std::uint8_t> into) {
  if (into.empty()) co_return std::size_t{0};
  auto [error, n] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()),
                                                     asio::as_tuple(asio::use_awaitable));
  if (error == asio::error::eof) co_return std::size_t{0};
  if (error) co_return std::unexpected(std::error_code(error));
  co_return n;
}

asio::awaitable<StreamResult<void>> TcpByteStream::write(std::span<const std::uint8_t> bytes) {
  auto [error, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                               asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (error) co_return std::unexpected(std::error_code(error));
  co_return StreamResult<void>{};
}

asio::awaitable<StreamResult<void>> TcpByteStream::flush() { co_return StreamResult<void>{}; }

asio::awaitable<StreamResult<void>> TcpByteStream::shutdown() {
  boost::system::error_code error;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, error);
  if (error) co_return std::unexpected(std::error_code(error));
  co_return StreamResult<void>{};
}

}  // namespace venlox::core::net
