/*
 * Presents a finished circuit as one byte stream by passing each operation to its top stream. The
 * object also holds the connection and endpoint below, so they live as long as the stream does,
 * and its destructor lets them go from the top down.
 */
#include "venlox/relay/client.hpp"

namespace venlox::relay {

namespace asio = boost::asio;
using core::net::StreamResult;

CircuitStream::CircuitStream(std::shared_ptr<core::net::quic::QuicStreamEndpoint> endpoint,
                             std::shared_ptr<core::net::quic::QuicConnection> connection,
                             std::shared_ptr<core::net::ByteStream> top, std::size_t onion_layers)
    : endpoint_(std::move(endpoint)),
      connection_(std::move(connection)),
      top_(std::move(top)),
      onion_layers_(onion_layers) {}

CircuitStream::~CircuitStream() {
  // Innermost first: a layer still holding the one below keeps that one alive anyway, but
  // the endpoint must outlive nothing that needs it.
  top_.reset();
  connection_.reset();
  endpoint_.reset();
}

asio::awaitable<StreamResult<std::size_t>> CircuitStream::read_some(std::span<std::uint8_t> into) {
  // Only a view is passed on, so the caller's buffer must stay valid until the awaited read ends.
  auto reading = top_->read_some(into);
  co_return co_await std::move(reading);
}

asio::awaitable<StreamResult<void>> CircuitStream::write(std::span<const std::uint8_t> bytes) {
  auto writing = top_->write(bytes);
  co_return co_await std::move(writing);
}

asio::awaitable<StreamResult<void>> CircuitStream::flush() {
  auto flushing = top_->flush();
  co_return co_await std::move(flushing);
}

asio::awaitable<StreamResult<void>> CircuitStream::shutdown() {
  auto finishing = top_->shutdown();
  co_return co_await std::move(finishing);
}

}  // namespace venlox::relay
