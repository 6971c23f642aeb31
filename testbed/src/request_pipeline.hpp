#pragma once
// What happens to a request once it has been read, whatever carried it: the test
// controls, the handler, and the log entry.
#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "venlox/testbed/http_message.hpp"
#include "venlox/testbed/route_table.hpp"
#include "venlox/testbed/server_state.hpp"

namespace venlox::testbed {

class RequestPipeline {
 public:
  RequestPipeline(const RouteTable& routes, ServerState& state) : routes_(routes), state_(state) {}
  // The web site's pipeline: its handler logs on its own, and no control or switch of the
  // service applies to it.
  struct WebSite {};
  RequestPipeline(const RouteTable& routes, ServerState& state, WebSite) : routes_(routes), state_(state), web_site_(true) {}

  // The answer to send, or nothing when the connection is to be closed without one.
  boost::asio::awaitable<std::optional<Response>> answer(Request& request,
                                                         std::chrono::system_clock::time_point received);

  // Logs a request that was refused before its body was read (too large).
  void log_refused(const Request& request, std::chrono::system_clock::time_point received, unsigned status);

 private:
  boost::asio::awaitable<Response> run_handler(Request& request);

  const RouteTable& routes_;
  ServerState& state_;
  bool web_site_ = false;
};

}  // namespace venlox::testbed
