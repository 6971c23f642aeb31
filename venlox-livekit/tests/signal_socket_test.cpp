/*
 * Exercises the websocket connection below the room client on its own: the upgrade request and its
 * refusal, the size cap in both directions, and how the end of a connection is told apart from an
 * error. The tests that need a server script one with a status for the upgrade and a handler for
 * the open socket, and run the client side through run_async, which blocks until the coroutine is
 * done. The frame tests go through a shared helper that turns each result into a string, so a
 * whole exchange is checked as a list. A connected socket has to be destroyed inside its
 * coroutine, because the thread pool it runs on ends with run_async.
 */
#include "venlox/livekit/signal_socket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include "fake_signal_server.hpp"
#include "run_async.hpp"

namespace venlox::livekit {
namespace {

namespace asio = boost::asio;
using testing::FakeSignalServer;
using testing::run_async;
using testing::Ws;

using Connected = std::expected<std::unique_ptr<SignalSocket>, LivekitError>;

SignalTarget target_of(const FakeSignalServer& server, const std::string& token = "tok") {
  auto target = signal_join_target(server.url(), token);
  EXPECT_TRUE(target.has_value());
  return *target;
}

// The HTTP status must survive into the error, and only 401 and 403 may count as refused
// credentials. A 404 or a 5xx says nothing about the token, so a caller can tell the two
// situations apart.
TEST(SignalSocket, RefusedUpgradeKeepsTheStatus) {
  struct Case {
    int status;
    bool refused_credentials;
  };
  const Case cases[] = {{401, true}, {403, true}, {404, false}, {500, false}, {503, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeSignalServer server(c.status, [](Ws&, const std::string&) {});
    const auto target = target_of(server);
    // The result type could hold a socket, but a refused upgrade leaves just an error to carry out
    // of the pool.
    auto result = run_async<Connected>([&](asio::any_io_executor ex) { return SignalSocket::connect(ex, target, {}); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, LivekitError::Kind::http_status);
    EXPECT_EQ(result.error().status, c.status);
    EXPECT_EQ(result.error().refused_credentials(), c.refused_credentials);
    EXPECT_EQ(server.last_target(), "/rtc?access_token=tok");
  }
}

// A line break inside a value would start a new header line in the request, so such headers must
// be rejected by the client itself.
TEST(SignalSocket, BadHeadersFailBeforeAnythingIsSent) {
  struct Case {
    std::pair<std::string, std::string> header;
    const char* text;
  };
  const Case cases[] = {{{"Bad Name", "v"}, "bad header name"},
                        {{"", "v"}, "bad header name"},
                        {{"X-Ok", "line\nbreak"}, "bad header value"},
                        {{"X-Ok", std::string("nul\0", 4)}, "bad header value"}};
  // One server for all cases, and one that would accept the upgrade, so each failure must come
  // from the client's own check.
  FakeSignalServer server(101, [](Ws&, const std::string&) {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SignalOptions options;
    options.headers = {c.header};
    const auto target = target_of(server);
    auto result = run_async<Connected>([&](asio::any_io_executor ex) { return SignalSocket::connect(ex, target, options); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, LivekitError::Kind::request);
    EXPECT_EQ(result.error().text, c.text);
  }
  // The target is still empty after all the cases, which shows that no request reached the server.
  EXPECT_EQ(server.last_target(), "");
}

TEST(SignalSocket, ValidHeadersReachTheServer) {
  FakeSignalServer server(101, [](Ws& ws, const std::string&) { ws.close(boost::beast::websocket::close_code::normal); });
  SignalOptions options;
  options.headers = {{"Authorization", "Bearer abc"}};
  const auto target = target_of(server);
  // The socket must go before the pool that runs it: only the outcome leaves the coroutine.
  auto outcome = run_async<std::string>([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    auto connecting = SignalSocket::connect(ex, target, options);
    auto connected = co_await std::move(connecting);
    co_return connected ? std::string("connected") : connected.error().text;
  });
  EXPECT_EQ(outcome, "connected");
  EXPECT_EQ(server.last_header("Authorization"), "Bearer abc");
}

TEST(SignalSocket, UnreachableServerIsAConnectionError) {
  // A port nobody listens on: bind one, note it, close it.
  int port = 0;
  {
    asio::io_context io;
    // Port 0 lets the system choose a free port, read back on the next line. The acceptor closes
    // at the end of this block, so the connect below finds no listener.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
  }
  auto target = signal_join_target("ws://127.0.0.1:" + std::to_string(port), "t");
  ASSERT_TRUE(target.has_value());
  auto result = run_async<Connected>([&](asio::any_io_executor ex) { return SignalSocket::connect(ex, *target, {}); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, LivekitError::Kind::connection);
  EXPECT_FALSE(result.error().refused_credentials());
}

// What the client read, one entry per recv: the bytes, "<end>" or "<error:...>".
using Reads = std::vector<std::string>;

// Connects, sends one message and then receives up to the given number of times, stopping early at
// the end or an error. A failed send is recorded but does not stop the reads; with zero reads the
// result shows the send alone.
Reads read_all(const FakeSignalServer& server, std::string first_send, int reads) {
  const auto target = target_of(server);
  return run_async<Reads>([&](asio::any_io_executor ex) -> asio::awaitable<Reads> {
    Reads out;
    // The pool has several threads, so the strand keeps the socket's handlers from running at the
    // same time.
    auto strand = asio::make_strand(ex);
    auto connecting = SignalSocket::connect(strand, target, {});
    auto connected = co_await std::move(connecting);
    if (!connected) {
      out.push_back("<connect:" + connected.error().text + ">");
      co_return out;
    }
    auto& socket = **connected;
    auto sending = socket.send(first_send);
    auto sent = co_await std::move(sending);
    if (!sent) out.push_back("<send:" + sent.error().text + ">");
    for (int i = 0; i < reads; ++i) {
      auto receiving = socket.recv();
      auto got = co_await std::move(receiving);
      if (!got) {
        out.push_back("<error:" + got.error().text + ">");
        break;
      }
      // Two layers: the outer result holds an error, the inner optional is empty when the stream
      // has ended in an orderly way.
      if (!*got) {
        out.push_back("<end>");
        break;
      }
      out.push_back(std::move(**got));
    }
    co_return out;
  });
}

TEST(SignalSocket, BinaryFramesPassTextIsSkippedAndTheCapHolds) {
  // Exactly at the cap, so this message must pass, while the same text with one byte more must be
  // refused.
  const std::string at_cap(kMaxSignalMessage, 'a');
  FakeSignalServer server(101, [&](Ws& ws, const std::string&) {
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    const std::string echoed = boost::beast::buffers_to_string(buffer.data());
    ws.binary(true);
    ws.write(asio::buffer(echoed));
    ws.text(true);
    ws.write(asio::buffer(std::string("text is not signalling")));
    ws.binary(true);
    // A control frame between messages must not surface as a read of its own.
    ws.ping({});
    ws.write(asio::buffer(std::string("after the text")));
    ws.write(asio::buffer(at_cap));
    ws.write(asio::buffer(at_cap + "b"));
    // Stay for the client's closing handshake, so the socket is not reset under it.
    boost::system::error_code ec;
    while (!ec) ws.read(buffer, ec);
  });
  // The literal starts with a NUL, so its length of 8 is given; otherwise the string would be
  // empty. It checks that arbitrary bytes pass unchanged.
  const std::string hello("\x00\x01hello\xff", 8);
  auto reads = read_all(server, hello, 5);
  // Five reads were asked for, but the list stops at four: the echo, the second binary text, the
  // message at the cap and the error. The text frame left no entry.
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[0], hello);
  EXPECT_EQ(reads[1], "after the text");
  EXPECT_EQ(reads[2].size(), kMaxSignalMessage);
  EXPECT_EQ(reads[3], "<error:signalling message over 4 MiB>");
}

// One byte over the cap fails on the sending side. No reads follow, so the send error is the only
// entry.
TEST(SignalSocket, OversizedSendIsRefused) {
  FakeSignalServer server(101, [](Ws& ws, const std::string&) {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws.read(buffer, ec);
  });
  auto reads = read_all(server, std::string(kMaxSignalMessage + 1, 'x'), 0);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0], "<send:signalling message over 4 MiB>");
}

// A close frame and a plain TCP shutdown must both read as the end of the stream, not as an error,
// after the last message has been delivered.
TEST(SignalSocket, DroppedOrClosedConnectionEndsTheStream) {
  for (const bool polite : {true, false}) {
    SCOPED_TRACE(polite ? "close frame" : "TCP dropped");
    FakeSignalServer server(101, [polite](Ws& ws, const std::string&) {
      boost::beast::flat_buffer buffer;
      // Takes the client's message off the socket first. Closing with unread data would make TCP
      // send a reset, which could cost the client the last message.
      ws.read(buffer);
      ws.write(asio::buffer(std::string("last")));
      if (polite) {
        ws.close(boost::beast::websocket::close_code::going_away);
      } else {
        ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both);
        ws.next_layer().close();
      }
    });
    auto reads = read_all(server, "x", 3);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0], "last");
    EXPECT_EQ(reads[1], "<end>");
  }
}

}  // namespace
}  // namespace venlox::livekit
