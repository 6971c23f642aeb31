// The codec over a TCP socket reads and writes as it does over QUIC streams: a request, a
// refusal and tunnel frames cross a loopback connection, and the end of the sending side
// reads as a clean end.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "venlox/relay/proto.hpp"

namespace venlox::relay {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

TEST(RelayTcpByteStream, CodecCrossesALoopbackConnection) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Each early co_return names the step that failed, and an empty string means success. The
  // closure must stay alive until the coroutine ends, because its captures are reached through it,
  // hence the named variable.
  auto body = [&]() -> asio::awaitable<std::string> {
    tcp::socket near(io);
    auto accepting = acceptor.async_accept(asio::use_awaitable);
    auto connecting = near.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    // Neither operation starts until awaited; && then runs both at once, so one coroutine can be
    // both ends. Connecting yields no value, so the result is just the accepted socket.
    auto both = std::move(accepting) && std::move(connecting);
    tcp::socket far_socket = co_await std::move(both);
    core::net::TcpByteStream client(std::move(near));
    core::net::TcpByteStream relay(std::move(far_socket));
    const ConnectRequest asked{"example.org", 443};
    if (!co_await write_connect(client, 4, asked)) co_return "write connect";
    auto request = co_await read_request(relay);
    if (!request) co_return request.error().display();
    if (std::get<ConnectRequest>(*request).host != "example.org") co_return "host changed";
    if (!co_await write_status_reply(relay, 4, RejectReason::NotAllowed)) co_return "write reply";
    auto reply = co_await read_status_reply(client);
    if (reply || reply.error().display() != "relay rejected the connection: NotAllowed") co_return "reply misread";
    // The write completes before this same coroutine starts reading, so the frame must fit in the
    // socket buffers; a far larger one could stall here.
    const crypto::Bytes datagram(1200, 0x42);
    if (!co_await write_tunnel_frame(relay, datagram)) co_return "write frame";
    if (!co_await relay.shutdown()) co_return "shutdown";
    auto frame = co_await read_tunnel_frame(client);
    // Three layers: an error, a clean end without a frame, then the bytes.
    if (!frame || !*frame || **frame != datagram) co_return "frame changed";
    auto end = co_await read_tunnel_frame(client);
    if (!end || end->has_value()) co_return "the end did not read as a clean end";
    co_return "";
  };
  auto running = asio::co_spawn(io, body(), asio::use_future);
  // Runs the coroutine to completion on this thread; get() before it would block forever. An
  // exception from the coroutine is rethrown by get().
  io.run();
  EXPECT_EQ(running.get(), "");
}

}  // namespace
}  // namespace venlox::relay
