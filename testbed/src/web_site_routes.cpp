/*
 * Connects the scripted web site to the server: the control routes under /_test/web set or clear
 * pages and read or clear the request log, and the catch-all routes serve the pages. Both sides
 * work on state.web, so a page set by one request is served from the next one on.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "answer_helpers.hpp"
#include "venlox/testbed/routes.hpp"
#include "venlox/testbed/server_state.hpp"
#include "venlox/testbed/web_site.hpp"

namespace venlox::testbed {

namespace {

namespace asio = boost::asio;

Response set_web_page(const Request& request, ServerState& state) {
  auto body = parse_json_body(request);
  if (!body) return body.error();
  auto page = read_web_page(*body);
  if (!page) return error_response(400, "bad_request", page.error());
  // A page already set at this path is replaced whole; nothing of it is merged into the new one.
  state.web.pages.insert_or_assign(std::move(page->first), std::move(page->second));
  return json_response(200, {{"ok", true}});
}

Response list_web_requests(const Request& request, ServerState& state) {
  const auto since = since_query(request);
  if (!since) return since.error();
  return json_response(200, log_entries_since(state.web.log, *since));
}

// The page's delay runs before the answer, on the site's own connection.
asio::awaitable<Response> serve_web_page(const Request& request, ServerState& state) {
  // Answered and logged before the delay: the response holds its own copy of the body, and found
  // is not used after the wait, as clearing the pages meanwhile would invalidate it.
  Response response = web_site_answer(state.web, request);
  const auto found = state.web.pages.find(request.path);
  if (found != state.web.pages.end() && found->second.delay_ms > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(found->second.delay_ms));
    // as_tuple returns the timer's error instead of throwing it, so a cancelled wait still goes on
    // to the answer.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  response.world_read_only = true;
  co_return response;
}

}  // namespace

void register_web_site_controls(RouteTable& routes) {
  routes.add("POST", "/_test/web/pages", set_web_page);
  routes.add("DELETE", "/_test/web/pages", [](const Request&, ServerState& state) {
    state.web.pages.clear();
    return json_response(200, {{"ok", true}});
  });
  routes.add("GET", "/_test/web/requests", list_web_requests);
  routes.add("DELETE", "/_test/web/requests", [](const Request&, ServerState& state) {
    // Only the entries go; next_seq keeps counting, so after entry 7 the next is 8.
    state.web.log.clear();
    return json_response(200, {{"ok", true}});
  });
}

void register_web_site_pages(RouteTable& routes) {
  routes.add("GET", "/*", serve_web_page);
  routes.add("HEAD", "/*", serve_web_page);
}

}  // namespace venlox::testbed
