#pragma once
// A scripted signalling server on 127.0.0.1 (plain ws://) on its own thread: it answers the
// upgrade with a chosen status, then hands each accepted connection to the test's script,
// which reads and writes raw frames. Enough to check the client's framing, join and
// participant handling without WebRTC.
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <mutex>
#include <thread>

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace venlox::livekit::testing {

using Ws = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

class FakeSignalServer {
 public:
  // `status` 101 upgrades; anything else is answered as a plain HTTP status.
  // `script` runs on the server thread with the upgraded socket and the request target.
  FakeSignalServer(int status, std::function<void(Ws&, const std::string& target)> script)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}), status_(status), script_(std::move(script)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeSignalServer() {
    // A blocking accept ignores close(); shutting the listener down wakes it.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()); }
  // The target of the last request (path and query).
  std::string last_target() {
    std::lock_guard lock(mutex_);
    return last_target_;
  }
  std::string last_header(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = last_request_.find(name);
    return it == last_request_.end() ? std::string() : std::string(it->value());
  }

 private:
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      boost::beast::flat_buffer buffer;
      boost::beast::http::request<boost::beast::http::string_body> request;
      boost::beast::http::read(socket, buffer, request, ec);
      if (ec) continue;
      {
        std::lock_guard lock(mutex_);
        last_target_ = std::string(request.target());
        last_request_ = request;
      }
      if (status_ != 101) {
        boost::beast::http::response<boost::beast::http::string_body> response(
            static_cast<boost::beast::http::status>(status_), request.version());
        response.body() = "refused by the test";
        response.prepare_payload();
        boost::beast::http::write(socket, response, ec);
        continue;
      }
      Ws ws(std::move(socket));
      ws.accept(request, ec);
      if (ec) continue;
      ws.binary(true);
      try {
        script_(ws, std::string(request.target()));
      } catch (const std::exception&) {
        // The client went away while the script ran; the next connection gets a fresh run.
      }
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int status_;
  std::function<void(Ws&, const std::string&)> script_;
  std::mutex mutex_;
  std::string last_target_;
  boost::beast::http::request<boost::beast::http::string_body> last_request_;
  std::thread thread_;
};


}  // namespace venlox::livekit::testing
