// The /_test/ds/ controls: fill the delivery service's world, empty it, and read back what
// its write endpoints received.
#include "ds_route_helpers.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/testbed/routes.hpp"
#include "venlox/testbed/world_store.hpp"

namespace venlox::testbed {

using namespace ds_routes;

namespace {

// A control over one generation's commit log: {"conversation_id", "generation"?, <epoch key>}.
using CommitLogChange = std::optional<std::string> (*)(DsWorld&, std::string_view, std::optional<std::int64_t>,
                                                       std::int64_t);
Response commit_log_control(const Request& request, ServerState& state, const char* epoch_key,
                            CommitLogChange change) {
  auto body = parse_json_body(request);
  if (!body) return std::move(body.error());
  const json& b = *body;
  if (!b.is_object() || !b.contains("conversation_id") || !b["conversation_id"].is_string() ||
      !b.contains(epoch_key) || !b[epoch_key].is_number_integer()) {
    return bad_request(std::string("needs a text \"conversation_id\" and a whole number \"") + epoch_key + "\"");
  }
  std::optional<std::int64_t> generation;
  if (b.contains("generation") && !b["generation"].is_null()) {
    if (!b["generation"].is_number_integer()) return bad_request("\"generation\" is a whole number");
    generation = b["generation"].get<std::int64_t>();
  }
  if (auto error = change(state.ds, b["conversation_id"].get<std::string>(), generation,
                          b[epoch_key].get<std::int64_t>())) {
    return error_response(404, "not_found", *error);
  }
  return json_response(200, {{"ok", true}});
}

// {"user_id", "account_id_pub" (standard base64), "identity_version"}: the service publishes
// another account key for the user, as a server that took the account over would. Only the
// account record changes: the user's devices, their certificates and any log of published
// keys stay as they were.
Response publish_account_key(const Request& request, ServerState& state) {
  auto body = parse_json_body(request);
  if (!body) return std::move(body.error());
  const json& b = *body;
  if (!b.is_object() || !b.contains("user_id") || !b["user_id"].is_string() || !b.contains("account_id_pub") ||
      !b["account_id_pub"].is_string() || !b.contains("identity_version") ||
      !b["identity_version"].is_number_integer()) {
    return bad_request("needs a text \"user_id\", a text \"account_id_pub\" and a whole number \"identity_version\"");
  }
  const auto key = b["account_id_pub"].get<std::string>();
  auto decoded = api::base64_decode(key);
  if (!decoded || decoded->empty()) return bad_request("\"account_id_pub\" is the standard base64 of the key bytes");
  const auto account = state.ds.accounts.find(b["user_id"].get<std::string>());
  if (account == state.ds.accounts.end()) return error_response(404, "not_found", "no such account");
  account->second.account_id_pub = key;
  account->second.identity_version = b["identity_version"].get<std::int64_t>();
  return json_response(200, {{"ok", true}});
}

}  // namespace

void register_ds_test_routes(RouteTable& routes) {
  routes.add("POST", "/_test/ds/seed", [](const Request& request, ServerState& state) {
    auto body = parse_json_body(request);
    if (!body) return std::move(body.error());
    if (auto error = seed_ds_world(state.ds, *body)) return bad_request(*error);
    // A seeded account's key appears as a signed-in one's would: in the transparency log.
    for (const auto& [user, account] : state.ds.accounts) log_account_identity(state, user);
    return json_response(200, {{"ok", true}});
  });
  routes.add("POST", "/_test/ds/reset", [](const Request&, ServerState& state) {
    state.ds = DsWorld{};
    return json_response(200, {{"ok", true}});
  });
  // What the write endpoints received.
  routes.add("GET", "/_test/ds/writes", [](const Request&, ServerState& state) {
    ordered_json out = write_logs_json(state.ds);
    return json_response(200, out);
  });
  // The world as the state folder keeps it (read back from the database, not from memory), in
  // the form of the seed plus the counters and write logs.
  routes.add("GET", "/_test/ds/world", [](const Request&, ServerState& state) {
    const LoadedWorld kept = read_kept_world(state.state_dir);
    if (kept.problem) return error_response(500, "world_unreadable", *kept.problem);
    return json_response(200, world_to_json(kept.world));
  });
  // The envelope log as stored: {"envelopes": [...]} of one conversation
  // (?conversation_id=) or of every conversation, in seq order per conversation.
  routes.add("GET", "/_test/ds/envelopes", [](const Request& request, ServerState& state) {
    ordered_json envelopes = ordered_json::array();
    const auto wanted = request.query_param("conversation_id");
    for (const auto& [id, log] : state.ds.envelope_logs) {
      if (wanted && *wanted != id) continue;
      for (const auto& envelope : log.envelopes) envelopes.push_back(api::to_wire_json(envelope));
    }
    return json_response(200, {{"envelopes", std::move(envelopes)}});
  });
  // A catch-up request body naming its "user_id" and "device_id": the answer that device would
  // get now, read only (owed cursors are not applied). A test that serves a changed answer
  // through /_test/override starts from it.
  routes.add("POST", "/_test/ds/catch-up", [](const Request& request, ServerState& state) {
    auto body = read_request<core::CatchUpRequest>(request);
    if (!body) return std::move(body.error());
    if (!body->user_id || !body->device_id) return bad_request("needs \"user_id\" and \"device_id\"");
    return catch_up_preview(DsCaller{*body->user_id, *body->device_id}, *body, state.ds);
  });
  // {"conversation_id", "generation"?, "below"}: the log keeps no commit below that epoch.
  routes.add("POST", "/_test/ds/prune-commits", [](const Request& request, ServerState& state) {
    return commit_log_control(request, state, "below", prune_commit_log);
  });
  // {"conversation_id", "generation"?, "epoch"}: the commit of that epoch goes missing.
  routes.add("POST", "/_test/ds/punch-hole", [](const Request& request, ServerState& state) {
    return commit_log_control(request, state, "epoch", punch_commit_hole);
  });
  routes.add("POST", "/_test/ds/account-key", publish_account_key);
}

}  // namespace venlox::testbed
