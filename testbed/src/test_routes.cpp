/*
 * Serves the /_test/ routes through which a test watches and steers the running testbed.
 * register_test_routes binds the paths to handlers that work on the shared ServerState: they store
 * controls for later requests, set switches, move the clock, or report the request log, the
 * controls and the clock. Handlers that need a body parse and check it before they touch the
 * state, so a malformed request leaves it as it was. add_control and flag_control build the
 * handlers for paths that differ only in a control kind or in a switch.
 */
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "answer_helpers.hpp"
#include "venlox/testbed/object_store.hpp"
#include "venlox/testbed/routes.hpp"
#include "venlox/testbed/server_state.hpp"

namespace venlox::testbed {

namespace {

Response ok_response() { return json_response(200, {{"ok", true}}); }

Response list_requests(const Request& request, ServerState& state) {
  const auto since = since_query(request);
  // The error side already holds a complete response, so it goes back unchanged.
  if (!since) return since.error();
  return json_response(200, state.request_log.entries_since(*since));
}

Response echo(const Request& request, ServerState&) {
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  // Assignment by name means that the later value wins if a header name occurs twice.
  for (const auto& [name, value] : request.headers) headers[name] = value;
  const BodyText body = body_text(request.body);
  return json_response(200, {{"transport", transport_name(request.transport)},
                             {"method", request.method},
                             {"path", request.path},
                             {"query", request.query},
                             {"headers", std::move(headers)},
                             {"body", body.text},
                             {"body_base64", body.base64}});
}

// POST /_test/<kind>: stores a control for the next matching requests.
auto add_control(ControlKind kind) {
  // kind is captured by value because add_control has long returned when the route is called.
  return [kind](const Request& request, ServerState& state) {
    auto body = parse_json_body(request);
    if (!body) return body.error();
    auto control = parse_control(kind, *body);
    if (!control) return error_response(400, "bad_request", control.error());
    const std::uint64_t id = state.controls.add(std::move(*control));
    return json_response(200, {{"ok", true}, {"id", id}});
  };
}

// POST /_test/<name>: {"<member>": true|false} sets one switch of the state.
auto flag_control(std::string member, std::atomic<bool> ServerState::*flag) {
  // The pointer to member picks the switch, so one handler body serves any std::atomic<bool> of
  // ServerState. The name is moved into the closure, which outlives this call.
  return [member = std::move(member), flag](const Request& request, ServerState& state) {
    auto body = parse_json_body(request);
    if (!body) return body.error();
    // The order matters: at() throws on a value that is no object or lacks the member. Further
    // members are ignored, so {"drop": true, "x": 1} passes, unlike in set_clock.
    if (!body->is_object() || !body->contains(member) || !body->at(member).is_boolean()) {
      return error_response(400, "bad_request", "\"" + member + "\" must be true or false");
    }
    (state.*flag).store(body->at(member).get<bool>());
    return ok_response();
  };
}

// The testbed clock as a test sees it: the moved time and the offset.
Response clock_reading(const ServerState& state) {
  // The cast cuts off the fraction: 1700000000.9 seconds are reported as 1700000000.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(state.clock.now().time_since_epoch());
  return json_response(200, {{"now", now.count()}, {"offset_secs", state.clock.offset.count()}});
}

// POST /_test/clock {"offset_secs": N}: the testbed's clock runs N seconds ahead (behind when negative).
Response set_clock(const Request& request, ServerState& state) {
  auto body = parse_json_body(request);
  if (!body) return body.error();
  const auto limit = TestbedClock::kMaxOffset.count();
  // The object must hold exactly one member, so a stray second name is refused rather than
  // ignored. The integer test stands before get(), which keeps out 1.5 and "60".
  if (!body->is_object() || body->size() != 1 || !body->contains("offset_secs") ||
      !body->at("offset_secs").is_number_integer() || body->at("offset_secs").get<std::int64_t>() < -limit ||
      body->at("offset_secs").get<std::int64_t>() > limit) {
    return error_response(400, "bad_request", fmt::format("\"offset_secs\" must be a whole number from {} to {}", -limit, limit));
  }
  state.clock.offset = std::chrono::seconds(body->at("offset_secs").get<std::int64_t>());
  // The object store beside the testbed reads its expiry clock from the state folder.
  if (auto written = write_clock_offset(state.state_dir, state.clock.offset); !written) {
    return error_response(500, "internal", written.error());
  }
  return clock_reading(state);
}

}  // namespace

void register_test_routes(RouteTable& routes) {
  routes.add("GET", "/_test/requests", list_requests);
  routes.add("DELETE", "/_test/requests", [](const Request&, ServerState& state) {
    state.request_log.clear();
    return ok_response();
  });
  routes.add("POST", "/_test/echo", echo);
  routes.add("POST", "/_test/override", add_control(ControlKind::override_answer));
  routes.add("POST", "/_test/delay", add_control(ControlKind::delay));
  routes.add("POST", "/_test/drop", add_control(ControlKind::drop));
  routes.add("POST", "/_test/store_then_fail", add_control(ControlKind::store_then_fail));
  // {"value": "<alt-svc header value>"} or {"value": null} to stop announcing.
  routes.add("POST", "/_test/alt_svc", [](const Request& request, ServerState& state) {
    auto body = parse_json_body(request);
    if (!body) return body.error();
    // The member has to be present even to stop announcing: {"value": null} clears the header,
    // while {} is refused and leaves it alone.
    if (!body->is_object() || !body->contains("value") || !(body->at("value").is_string() || body->at("value").is_null())) {
      return error_response(400, "bad_request", "\"value\" must be a string or null");
    }
    const auto& value = body->at("value");
    // The explicit optional is needed because std::nullopt and a plain std::string have no common
    // type for the two branches.
    state.alt_svc = value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>());
    return ok_response();
  });
  routes.add("POST", "/_test/too_early", add_control(ControlKind::too_early));
  routes.add("POST", "/_test/stall_body", add_control(ControlKind::stall_body));
  // {"drop": true} black-holes the HTTP/3 port's UDP traffic; {"drop": false} ends it.
  routes.add("POST", "/_test/udp", flag_control("drop", &ServerState::drop_udp));
  // {"refuse": true} makes new HTTP/3 connections turn down 0-RTT early data; false ends it.
  routes.add("POST", "/_test/early_data", flag_control("refuse", &ServerState::refuse_early_data));
  // Closes every open HTTP/3 connection (CONNECTION_CLOSE with code 0).
  routes.add("POST", "/_test/close_connections", [](const Request&, ServerState& state) {
    // The hook may be unset, and calling an empty one would fail. The answer is ok in both cases.
    if (state.close_connections) state.close_connections();
    return ok_response();
  });
  // Resets the stored controls only. The UDP and early data switches, the alt-svc value, the clock
  // offset and the request log keep their state, so a test has to put those back through their own
  // routes.
  routes.add("POST", "/_test/reset", [](const Request&, ServerState& state) {
    state.controls.clear();
    return ok_response();
  });
  routes.add("POST", "/_test/clock", set_clock);
  routes.add("GET", "/_test/clock", [](const Request&, ServerState& state) { return clock_reading(state); });
  routes.add("GET", "/_test/controls", [](const Request&, ServerState& state) {
    return json_response(200, state.controls.to_json());
  });
}

}  // namespace venlox::testbed
