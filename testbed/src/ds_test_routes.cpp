// The /_test/ds/ controls: fill the delivery service's world, empty it, and read back what
// its write endpoints received.
#include "ds_route_helpers.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

using namespace ds_routes;

void register_ds_test_routes(RouteTable& routes) {
  routes.add("POST", "/_test/ds/seed", [](const Request& request, ServerState& state) {
    auto body = parse_json_body(request);
    if (!body) return std::move(body.error());
    if (auto error = seed_ds_world(state.ds, *body)) return bad_request(*error);
    return json_response(200, {{"ok", true}});
  });
  routes.add("POST", "/_test/ds/reset", [](const Request&, ServerState& state) {
    state.ds = DsWorld{};
    return json_response(200, {{"ok", true}});
  });
  // What the write endpoints received.
  routes.add("GET", "/_test/ds/writes", [](const Request&, ServerState& state) {
    ordered_json out;
    out["room_tokens"] = state.ds.issued_room_tokens;
    out["message_deletes"] = state.ds.message_deletes;
    out["attachment_deletes"] = state.ds.attachment_deletes;
    out["device_revocations"] = state.ds.device_revocations;
    return json_response(200, out);
  });
}

}  // namespace venlox::testbed
