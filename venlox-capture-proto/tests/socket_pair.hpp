#pragma once
// Two connected local stream sockets on one io_context, for driving the capture reader and
// writer the way the two programs do.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <thread>
#include <vector>

namespace venlox::capture::testing {

struct SocketPair {
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket near{io};
  boost::asio::local::stream_protocol::socket far{io};
  SocketPair() { boost::asio::local::connect_pair(near, far); }

  // Runs one coroutine to its end on the pair's io_context.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    io.run();
    return future.get();
  }

  // Writes raw bytes into `near` from a thread of its own (a large message does not fit the
  // socket's buffer) and then closes its sending side.
  void send_and_close(std::vector<std::uint8_t> bytes) {
    writer = std::jthread([this, bytes = std::move(bytes)] {
      boost::system::error_code ec;
      boost::asio::write(near, boost::asio::buffer(bytes), ec);
      near.shutdown(boost::asio::socket_base::shutdown_send, ec);
    });
  }

  // Whatever is left unread in `far` once the sender has finished.
  std::vector<std::uint8_t> rest() {
    if (writer.joinable()) writer.join();
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 4096> chunk{};
    boost::system::error_code ec;
    while (true) {
      std::size_t n = far.read_some(boost::asio::buffer(chunk), ec);
      if (ec) break;
      out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return out;
  }

  std::jthread writer;
};

}  // namespace venlox::capture::testing
