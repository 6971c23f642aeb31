#pragma once
// The table of endpoints: (method, path pattern) -> handler(request, state) -> response.
// Handlers may be coroutines (returning awaitable<Response>) or plain functions.
#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/testbed/http_message.hpp"

namespace venlox::testbed {

struct ServerState;

using Handler = std::function<boost::asio::awaitable<Response>(const Request&, ServerState&)>;

struct RouteMatch {
  Handler handler;
  PathParams params;
};

// GCC 12 places a coroutine template's frame where the template is written and then reports
// the frame's copy of a lambda argument as a field with no linkage. The frame belongs to a
// specialisation that has no linkage itself, so there is nothing to link: the report is off here.
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
namespace detail {
// Runs a plain handler inside a coroutine; the handler is copied into the frame so
// the table may change while the request runs.
template <class F>
boost::asio::awaitable<Response> run_plain_handler(F handler, const Request& request, ServerState& state) {
  co_return handler(request, state);
}
}  // namespace detail
#ifndef __clang__
#pragma GCC diagnostic pop
#endif

class RouteTable {
 public:
  template <class F>
    requires std::invocable<F&, const Request&, ServerState&>
  void add(std::string method, std::string pattern, F handler) {
    using Result = std::invoke_result_t<F&, const Request&, ServerState&>;
    if constexpr (std::same_as<Result, boost::asio::awaitable<Response>>) {
      add_handler(std::move(method), std::move(pattern), Handler(std::move(handler)));
    } else {
      static_assert(std::convertible_to<Result, Response>, "a handler answers a Response");
      add_handler(std::move(method), std::move(pattern),
                  [handler = std::move(handler)](const Request& request, ServerState& state) {
                    return detail::run_plain_handler(handler, request, state);
                  });
    }
  }

  // Literal patterns win over patterns with parameters or '*'; otherwise the first
  // registered match wins.
  std::optional<RouteMatch> find(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
  };
  void add_handler(std::string method, std::string pattern, Handler handler);
  std::vector<Route> routes_;
};

}  // namespace venlox::testbed
