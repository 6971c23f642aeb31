// The HTTP client's time-outs against a loopback server that trickles its body: a request
// fails when nothing arrives for 30 s, not when it runs long, and a caller can still bound
// one request as a whole. Each case is a suite of its own so that they run side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "venlox/core/net/http_client.hpp"

namespace venlox::relay {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using std::chrono::seconds;

// How the server sends its body: `pieces` pieces of `piece_size` bytes, `gap` apart, the
// first at once; after `stall_after` pieces it waits `stall` before the next.
struct TricklePlan {
  int pieces = 1;
  std::size_t piece_size = 1024;
  std::chrono::milliseconds gap{0};
  int stall_after = -1;
  std::chrono::milliseconds stall{0};
  std::size_t total() const { return static_cast<std::size_t>(pieces) * piece_size; }
};

// One HTTP/1.1 server on 127.0.0.1 that answers every request with the planned body.
class TrickleServer {
 public:
  explicit TrickleServer(TricklePlan plan) : plan_(plan), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TrickleServer() {
    io_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/file"; }
  int pieces_sent() const { return sent_.load(); }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, answer(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> answer(asio::ip::tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(socket, buffer, request, asio::use_awaitable);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(plan_.total()) + "\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
    asio::steady_timer pace(io_);
    for (int i = 0; i < plan_.pieces; ++i) {
      const auto wait = i == plan_.stall_after ? plan_.stall : (i == 0 ? std::chrono::milliseconds(0) : plan_.gap);
      if (wait.count() > 0) {
        pace.expires_after(wait);
        co_await pace.async_wait(asio::use_awaitable);
      }
      const std::string piece(plan_.piece_size, static_cast<char>('a' + i % 26));
      co_await asio::async_write(socket, asio::buffer(piece), asio::use_awaitable);
      ++sent_;
    }
  }

  TricklePlan plan_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> sent_{0};
};

struct Timed {
  std::expected<core::net::BufferedResponse, core::SendError> response;
  std::chrono::steady_clock::duration took;
};

Timed fetch(const TrickleServer& server, std::optional<std::chrono::milliseconds> overall = std::nullopt) {
  core::net::HttpClient client;  // the defaults every server request uses
  core::net::HttpRequest request{.url = server.url()};
  request.response_limit = 1 << 20;
  request.overall_timeout = overall;
  const auto start = std::chrono::steady_clock::now();
  auto response = client.perform(request);
  return {std::move(response), std::chrono::steady_clock::now() - start};
}

TEST(HttpTrickleLongDownload, DataEveryFiveSecondsForFortySecondsSucceeds) {
  TrickleServer server({.pieces = 9, .piece_size = 4096, .gap = seconds(5)});
  auto [response, took] = fetch(server);
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->status, 200);
  ASSERT_EQ(response->body.size(), 9u * 4096);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(response->body[static_cast<std::size_t>(i) * 4096], 'a' + i) << i;
  // The server cannot finish sooner: the download outlived any 30 s limit on the whole.
  EXPECT_GE(took, seconds(40));
}

TEST(HttpTrickleStalledBody, NothingFor31SecondsFails) {
  TrickleServer server({.pieces = 3, .piece_size = 4096, .gap = seconds(1), .stall_after = 1, .stall = seconds(31)});
  auto [response, took] = fetch(server);
  ASSERT_FALSE(response) << "a body stalled past the read time-out must fail";
  EXPECT_EQ(response.error().tcp_failure(), core::SendError::TcpFailure::TimedOut) << response.error().display();
  EXPECT_EQ(server.pieces_sent(), 1) << "it failed during the stall, before the rest arrived";
}

TEST(HttpTrickleOverallLimit, TenSecondLimitFailsWhileDataStillArrives) {
  TrickleServer server({.pieces = 20, .piece_size = 1024, .gap = seconds(1)});
  auto [response, took] = fetch(server, std::chrono::milliseconds(10'000));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().tcp_failure(), core::SendError::TcpFailure::TimedOut) << response.error().display();
  EXPECT_LT(server.pieces_sent(), 20) << "the body was still arriving when the limit ended it";
  EXPECT_GE(server.pieces_sent(), 5) << "data was arriving, so only the overall limit can have ended it";
}

}  // namespace
}  // namespace venlox::relay
