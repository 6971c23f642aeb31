#pragma once
// A client side for the transport tests and benchmarks: a runtime, the TCP client and
// HTTP/3 transports that trust the given testbed by its pin, and blocking wrappers around
// the asynchronous operations.
#include <chrono>
#include <fstream>
#include <thread>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "testbed_server.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/net/connection_pool.hpp"
#include "venlox/core/net/send_request.hpp"
#include "condition_wait.hpp"

namespace venlox::core::net::testing {

class TransportHarness {
 public:
  explicit TransportHarness(TestbedServer& tb)
      : tb_(tb), verifier(build_server_verifier(tb.pin())), client({.verifier = verifier}) {}

  // A transport of its own (not the process-wide one) keeping its path memory beside the testbed.
  std::shared_ptr<Http3Transport> make_transport(Http3Settings settings = {}) {
    if (settings.path_memory_file.empty()) settings.path_memory_file = tb_.dir() / "net-paths.json";
    settings.server_trust = verifier;
    return std::make_shared<Http3Transport>(settings, runtime.executor(), runtime.blocking_pool());
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
  }

  std::expected<HttpResponse, SendError> send(std::shared_ptr<Http3Transport> transport, HttpRequest request,
                                              SendOptions options = {}) {
    return run(send_request(std::move(transport), client, std::move(request), std::move(options)));
  }

  std::string body_of(HttpResponse& response) {
    auto bytes = run(read_body(*response.body));
    return bytes ? std::string(bytes->begin(), bytes->end()) : "error: " + bytes.error().text;
  }

  // Sends a testbed control over TCP; false when the testbed refused it.
  bool control(const std::string& route, const std::string& json) {
    HttpRequest request{.method = "POST", .url = tb_.https_url(route)};
    request.body = crypto::Bytes(json.begin(), json.end());
    auto response = client.perform(request);
    return response && response->status == 200;
  }

 private:
  TestbedServer& tb_;

 public:
  Runtime runtime{2, 2};
  std::shared_ptr<const ServerVerifier> verifier;
  HttpClient client;
};

// The first line of the open diagnostics log that contains `needle`, from "[" on (the
// timestamp cut off), waiting up to `limit` for it (the connection task logs on its own
// time); empty when none came.
inline std::string wait_for_log_line(std::string_view needle,
                                     std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto dir = diagnostics_log_dir()) {
      std::ifstream in(*dir / "venlox.log");
      for (std::string line; std::getline(in, line);) {
        if (line.find(needle) == std::string::npos) continue;
        const auto open = line.find('[');
        return open == std::string::npos ? line : line.substr(open);
      }
    }
    if (std::chrono::steady_clock::now() >= until) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Polls `done` until it holds, at most `limit`: the awaited state, not a guess of how long
// it takes, is what a test waits for.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  return venlox::testing::wait_until(done, limit);
}

// The transport's HTTP/3 connection to `origin` as its slot holds it now; null when none.
inline std::shared_ptr<H3Handle> slot_handle(Http3Transport& transport, const std::string& origin) {
  std::lock_guard lock(transport.connections_mutex);
  auto it = transport.connections.find(origin);
  return it == transport.connections.end() ? nullptr : it->second.slot->current().handle;
}
// Its handshake is done.
inline bool connected(Http3Transport& transport, const std::string& origin) {
  std::lock_guard lock(transport.connections_mutex);
  auto it = transport.connections.find(origin);
  return it != transport.connections.end() && it->second.slot->current().state == SlotState::Ready;
}
// The connection the slot held is closed (the server closed it), or there is none.
inline bool connection_closed(Http3Transport& transport, const std::string& origin) {
  auto handle = slot_handle(transport, origin);
  return handle == nullptr || handle->connection->is_closed();
}
// A TLS ticket for 0-RTT has arrived (it follows the handshake).
inline bool holds_session_ticket(Http3Transport& transport) {
  std::lock_guard lock(transport.tls_sessions->mutex);
  for (const auto& [server, session] : transport.tls_sessions->sessions)
    if (!session.ticket.empty()) return true;
  return false;
}

// How many lines of the open diagnostics log contain `needle`.
inline std::size_t count_log_lines(std::string_view needle) {
  std::size_t n = 0;
  if (auto dir = diagnostics_log_dir()) {
    std::ifstream in(*dir / "venlox.log");
    for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  }
  return n;
}

}  // namespace venlox::core::net::testing
