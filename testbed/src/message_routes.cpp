// Messages and attachments: lookup, deletion.
#include "ds_route_helpers.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

Response messages_lookup(const DsCaller&, const core::MessageLookupRequest& body, const DsWorld& world) {
  core::MessageLookupResponse answer;
  if (auto found = world.messages.find(body.message_id); found != world.messages.end()) {
    answer.conversation_id = found->second.conversation_id;
  }
  for (const auto& id : body.reactions_for) {
    auto message = world.messages.find(id);
    if (message == world.messages.end() || message->second.reactions.empty()) continue;
    answer.reactions.push_back({.message_id = message->first, .reactions = message->second.reactions});
  }
  return record_response(answer);
}

Response messages_delete(const DsCaller& caller, const core::MessageDeleteRequest& body, DsWorld& world) {
  auto found = world.messages.find(body.message_id);
  if (found == world.messages.end()) return error_response(404, "not_found", "no such message");
  if (body.actor_id.value_or(caller.user_id) != caller.user_id) return forbidden("actor_id is not the signing user");
  world.message_deletes.push_back(api::to_wire_json(body));
  world.messages.erase(found);
  return no_content();
}

Response attachments_delete(const DsCaller&, const core::AttachmentDeleteRequest& body, DsWorld& world) {
  world.attachment_deletes.push_back(api::to_wire_json(body));
  return no_content();
}

}  // namespace

void register_message_routes(RouteTable& routes) {
  routes.add("POST", "/v1/messages/lookup", signed_route(messages_lookup));
  routes.add("POST", "/v1/messages/delete", signed_route(messages_delete));
  routes.add("POST", "/v1/attachments/delete", signed_route(attachments_delete));
}

}  // namespace venlox::testbed
