// venlox-testbed-frame-reader: stands in for the page's side of the loopback media server's
// frame socket. It connects to a ws://127.0.0.1:<port>/ws/screenshare/<token> address, reads
// the binary frame messages for a number of seconds and prints one JSON line per message:
//   {"key": <track key>, "width": w, "height": h, "bytes": n}
// or {"error": <text>} when the message does not hold the layout it should (the key length,
// the header, and planes of stride × rows each). It exits 0 after the time, 1 when it cannot
// connect.
//   venlox-testbed-frame-reader <ws url> <seconds>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

std::uint32_t u32_at(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }

nlohmann::json describe(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return {{"error", "shorter than its key length"}};
  const std::uint32_t k = u32_at(data);
  if (std::uint64_t{k} + 32 > size) return {{"error", "shorter than its header"}};
  const std::uint8_t* head = data + 4 + k;
  const std::uint32_t width = u32_at(head), height = u32_at(head + 4);
  const std::uint64_t y = std::uint64_t{u32_at(head + 8)} * height;
  const std::uint64_t chroma_rows = (std::uint64_t{height} + 1) / 2;
  const std::uint64_t u = std::uint64_t{u32_at(head + 12)} * chroma_rows;
  const std::uint64_t v = std::uint64_t{u32_at(head + 16)} * chroma_rows;
  if (32 + k + y + u + v != size) return {{"error", "planes do not fill the message"}, {"bytes", size}};
  return {{"key", std::string(reinterpret_cast<const char*>(data + 4), k)},
          {"width", width},
          {"height", height},
          {"bytes", size}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: venlox-testbed-frame-reader <ws url> <seconds>\n";
    return 2;
  }
  const std::string url = argv[1];
  const auto seconds = std::chrono::seconds(std::stoi(argv[2]));
  const std::string prefix = "ws://";
  const auto host_end = url.find('/', prefix.size());
  if (!url.starts_with(prefix) || host_end == std::string::npos) {
    std::cerr << "not a ws:// address: " << url << "\n";
    return 2;
  }
  const std::string authority = url.substr(prefix.size(), host_end - prefix.size());
  const std::string target = url.substr(host_end);
  const auto colon = authority.rfind(':');
  try {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    websocket::stream<asio::ip::tcp::socket> socket(io);
    asio::connect(socket.next_layer(), resolver.resolve(authority.substr(0, colon), authority.substr(colon + 1)));
    socket.handshake(authority, target);
    const auto deadline = std::chrono::steady_clock::now() + seconds;
    // A read that outlives the time is cut off by closing the connection from a timer.
    asio::steady_timer stop(io, deadline);
    stop.async_wait([&socket](boost::system::error_code) { boost::beast::get_lowest_layer(socket).close(); });
    std::function<void()> read_next;
    boost::beast::flat_buffer buffer;
    read_next = [&] {
      socket.async_read(buffer, [&](boost::system::error_code ec, std::size_t) {
        if (ec) return;
        const auto view = buffer.cdata();
        std::cout << describe(static_cast<const std::uint8_t*>(view.data()), view.size()).dump() << std::endl;
        buffer.consume(buffer.size());
        read_next();
      });
    };
    read_next();
    io.run();
  } catch (const std::exception& e) {
    std::cout << nlohmann::json{{"error", e.what()}}.dump() << std::endl;
    return 1;
  }
  return 0;
}
