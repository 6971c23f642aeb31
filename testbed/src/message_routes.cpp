// Messages and attachments: lookup, deletion.
#include "ds_route_helpers.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

Response messages_lookup(const DsCaller&, const json& body, DsWorld& world) {
  ordered_json out;
  auto found = world.messages.find(text_or(body, "message_id", ""));
  out["conversation_id"] = found == world.messages.end() ? ordered_json(nullptr) : ordered_json(found->second.conversation_id);
  ordered_json reactions = ordered_json::array();
  for (const auto& id : body.value("reactions_for", json::array())) {
    if (!id.is_string()) return bad_request("reactions_for holds texts");
    auto message = world.messages.find(id.get<std::string>());
    if (message == world.messages.end() || message->second.reactions.empty()) continue;
    reactions.push_back({{"message_id", message->first}, {"reactions", message->second.reactions}});
  }
  out["reactions"] = std::move(reactions);
  return json_response(200, out);
}

Response messages_delete(const DsCaller& caller, const json& body, DsWorld& world) {
  auto found = world.messages.find(text_or(body, "message_id", ""));
  if (found == world.messages.end()) return error_response(404, "not_found", "no such message");
  if (text_or(body, "actor_id", caller.user_id) != caller.user_id) return forbidden("actor_id is not the signing user");
  world.message_deletes.push_back(ordered_json::parse(body.dump()));
  world.messages.erase(found);
  return no_content();
}

Response attachments_delete(const DsCaller&, const json& body, DsWorld& world) {
  if (!body.contains("content_hash") || !body["content_hash"].is_string()) return bad_request("content_hash is required");
  world.attachment_deletes.push_back(ordered_json::parse(body.dump()));
  return no_content();
}

}  // namespace

void register_message_routes(RouteTable& routes) {
  routes.add("POST", "/v1/messages/lookup", signed_route(messages_lookup));
  routes.add("POST", "/v1/messages/delete", signed_route(messages_delete));
  routes.add("POST", "/v1/attachments/delete", signed_route(attachments_delete));
}

}  // namespace venlox::testbed
