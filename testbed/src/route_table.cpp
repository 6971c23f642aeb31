/*
 * Keeps routes in the order they were added and looks one up by method and path, first match
 * winning within each pass.
 */
#include "venlox/testbed/route_table.hpp"

namespace venlox::testbed {

void RouteTable::add_handler(std::string method, std::string pattern, Handler handler) {
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(handler)});
}

std::optional<RouteMatch> RouteTable::find(std::string_view method, std::string_view path) const {
  // Literal patterns get a pass of their own, so an exact path beats a parameter pattern even if
  // that was added earlier.
  for (const Route& route : routes_) {
    if (route.method == method && is_literal_pattern(route.pattern) && route.pattern == path) {
      return RouteMatch{route.handler, {}};
    }
  }
  for (const Route& route : routes_) {
    if (route.method != method || is_literal_pattern(route.pattern)) continue;
    PathParams params;
    if (match_path_pattern(route.pattern, path, &params)) return RouteMatch{route.handler, std::move(params)};
  }
  return std::nullopt;
}

}  // namespace venlox::testbed
