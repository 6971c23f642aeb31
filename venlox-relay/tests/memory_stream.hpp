#pragma once
// A byte stream over a fixed input and a growing output, for codec tables: it records how
// far the reader got and what was written and flushed, and can hand the input out in small
// pieces to show that readers never depend on one read filling a field.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "venlox/core/net/byte_stream.hpp"

namespace venlox::relay::testing {

class MemoryStream final : public core::net::ByteStream {
 public:
  explicit MemoryStream(std::vector<std::uint8_t> input = {}, std::size_t piece = SIZE_MAX)
      : input_(std::move(input)), piece_(piece) {}

  boost::asio::awaitable<core::net::StreamResult<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    const std::size_t n = std::min({into.size(), input_.size() - consumed_, piece_});
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(consumed_), n, into.begin());
    consumed_ += n;
    co_return n;
  }
  boost::asio::awaitable<core::net::StreamResult<void>> write(std::span<const std::uint8_t> bytes) override {
    written_.insert(written_.end(), bytes.begin(), bytes.end());
    co_return core::net::StreamResult<void>{};
  }
  boost::asio::awaitable<core::net::StreamResult<void>> flush() override {
    flushed_at_ = written_.size();
    ++flushes_;
    co_return core::net::StreamResult<void>{};
  }
  boost::asio::awaitable<core::net::StreamResult<void>> shutdown() override {
    shut_ = true;
    co_return core::net::StreamResult<void>{};
  }

  std::size_t consumed() const { return consumed_; }
  const std::vector<std::uint8_t>& written() const { return written_; }
  std::size_t flushed_at() const { return flushed_at_; }
  int flushes() const { return flushes_; }

 private:
  std::vector<std::uint8_t> input_;
  std::size_t piece_;
  std::size_t consumed_ = 0;
  std::vector<std::uint8_t> written_;
  std::size_t flushed_at_ = 0;
  int flushes_ = 0;
  bool shut_ = false;
};

// Runs one codec call to its end on a private context.
template <class Task>
auto run_codec(Task task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace venlox::relay::testing
