#include "request_pipeline.hpp"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/testbed/object_collection.hpp"
#include "venlox/testbed/room_events.hpp"

namespace venlox::testbed {

namespace asio = boost::asio;

namespace {

// The control routes steer the testbed; controls never apply to them.
bool is_control_route(std::string_view path) { return path.starts_with("/_test/"); }

}  // namespace

asio::awaitable<Response> RequestPipeline::run_handler(Request& request) {
  // Uploads nobody named go before any request sees the world, so a clock moved by a test
  // takes effect at the next request; the collection is saved as any change is.
  if (collect_unnamed_objects(state_)) state_.persist_world();
  auto match = routes_.find(request.method, request.path);
  if (!match) co_return error_response(404, "not_found");
  request.params = std::move(match->params);
  // A handler that throws (a JSON library, a bug) must not take the server down.
  std::optional<Response> response;
  try {
    response = co_await match->handler(request, state_);
  } catch (const std::exception& e) {
    response = error_response(500, "internal", e.what());
  }
  // Before the answer leaves: a client that saw it must find the change after a restart. A
  // handler that only read the world leaves nothing to save, and comparing a large world's
  // stored form on every read would make each request cost the whole world.
  if (response->envelopes_posted_to)
    state_.persist_envelope_post(*response->envelopes_posted_to);
  else if (!response->world_read_only)
    state_.persist_world();
  // Only then are the rooms told: whoever reacts to a notice finds the change it tells of.
  if (!response->room_events.empty()) {
    auto publishing = publish_room_events(state_, std::move(response->room_events));
    co_await std::move(publishing);
  }
  if (!response->room_removals.empty()) {
    auto removing = remove_from_rooms(state_, std::move(response->room_removals));
    co_await std::move(removing);
  }
  co_return std::move(*response);
}

asio::awaitable<std::optional<Response>> RequestPipeline::answer(Request& request,
                                                                 std::chrono::system_clock::time_point received) {
  if (web_site_) co_return co_await run_handler(request);
  LoggedExchange exchange{.received = received};
  auto finish = [&](std::optional<Response> response, Outcome outcome) {
    if (response && request.transport != Transport::http && state_.alt_svc) {
      response->headers.emplace_back("alt-svc", *state_.alt_svc);
    }
    exchange.status = response ? std::optional<unsigned>(response->status) : std::nullopt;
    exchange.outcome = outcome;
    state_.request_log.append(request, exchange);
    return response;
  };

  if (is_control_route(request.path)) {
    co_return finish(co_await run_handler(request), Outcome::answered);
  }

  // Switches standing for a refusing or unreachable delivery service, whoever owns the route.
  if (is_delivery_service_route(request.path)) {
    const auto& deployment = state_.deployment;
    if (deployment.upgrade_required) {
      const auto& body = deployment.upgrade_body.is_null() ? default_upgrade_body() : deployment.upgrade_body;
      co_return finish(json_response(426, body), Outcome::answered);
    }
    if (deployment.ds_unavailable) co_return finish(error_response(503, "unavailable"), Outcome::answered);
  }

  auto& controls = state_.controls;
  if (auto delay = controls.take(ControlKind::delay, request)) {
    exchange.controls.emplace_back("delay");
    asio::steady_timer timer(co_await asio::this_coro::executor, delay->delay);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return finish(std::nullopt, Outcome::dropped);  // the server is stopping
  }
  if (controls.take(ControlKind::drop, request)) {
    exchange.controls.emplace_back("drop");
    co_return finish(std::nullopt, Outcome::dropped);
  }
  if (auto forced = controls.take(ControlKind::override_answer, request)) {
    exchange.controls.emplace_back("override");
    co_return finish(forced_response(*forced), Outcome::answered);
  }

  Response response = co_await run_handler(request);
  if (auto failure = controls.take(ControlKind::store_then_fail, request)) {
    exchange.controls.emplace_back("store_then_fail");
    if (failure->drop_connection) co_return finish(std::nullopt, Outcome::stored_then_failed);
    co_return finish(forced_response(*failure), Outcome::stored_then_failed);
  }
  co_return finish(std::move(response), Outcome::answered);
}

void RequestPipeline::log_refused(const Request& request, std::chrono::system_clock::time_point received,
                                  unsigned status) {
  state_.request_log.append(request, LoggedExchange{.received = received, .status = status});
}

}  // namespace venlox::testbed
