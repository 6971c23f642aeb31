// Pinned messages as the delivery service keeps them, and the pin key they are sealed under
// (keystate_routes.hpp has what every keystate shares: a mint of the pin key is taken only
// while none is stored, a re-wrap only at a newer (generation, epoch)). Only a roster member
// acting from a registered device reads or writes pins; a pin names its signer as `pinned_by`.
// A message has at most one pin: a newer pin replaces the older. An unpin is for the pinner,
// an admin of the conversation's group or either member of a direct message. Pins are listed
// in the order they were made; anyone but a member gets [].
#include <fmt/format.h>

#include "keystate_routes.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

constexpr api::WireRecord<DsPinKeystate> kDsPinKeystate{"struct DsPinKeystate", kKeystateFields<core::StoredPinKeystate>};

struct PinKeystateKind : KeystateRecords<core::PinReadRequest, core::PinKeystateResponse, core::PinKeystateRequest,
                                         core::PinKeystateUpserted, &DsWorld::pin_keystates,
                                         &DsWorld::pin_keystate_writes> {

  static std::optional<Response> refusal(const Write& body) {
    if (!api::base64_decode(body.wrapped_kpin)) return bad_request("\"wrapped_kpin\" is not base64");
    if (!api::base64_decode(body.nonce)) return bad_request("\"nonce\" is not base64");
    return std::nullopt;
  }
  static Stored incoming(const Write& body) {
    return Stored{.wrapped_kpin = body.wrapped_kpin, .nonce = body.nonce, .generation = body.generation, .epoch = body.epoch};
  }
  static bool taken(const std::optional<Stored>& stored, const Write& body, const Stored& incoming) {
    return pin_keystate_write_taken(stored, body.mint, incoming);
  }
  static ordered_json logged(const Write& body) { return {{"mint", body.mint}}; }
};

Response create_pin(const DsCaller& caller, const core::PinRequest& body, ServerState& state) {
  DsWorld& world = state.ds;
  if (auto refused = check_named_caller(caller, body.pinned_by, "pinned_by")) return *refused;
  if (!member_home(caller, world, body.conversation_id)) return forbidden("not a member of this conversation");
  if (!api::parse_ulid(body.id)) return bad_request("\"id\" is not a ULID");
  if (body.message_id.empty()) return bad_request("\"message_id\" is empty");
  if (!api::base64_decode(body.encrypted_content)) return bad_request("\"encrypted_content\" is not base64");
  if (!api::base64_decode(body.nonce)) return bad_request("\"nonce\" is not base64");
  auto& pins = world.pins[body.conversation_id];
  std::erase_if(pins, [&](const core::StoredPin& p) { return p.message_id == body.message_id; });
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(state.clock.now());
  pins.push_back(core::StoredPin{.id = body.id,
                                 .conversation_id = body.conversation_id,
                                 .message_id = body.message_id,
                                 .pinned_by = caller.user_id,
                                 .encrypted_content = body.encrypted_content,
                                 .nonce = body.nonce,
                                 .pinned_at = api::format_rfc3339_z(now)});
  return json_response(200, ordered_json{{"ok", true}});
}

// The pinner, an admin of the group the conversation belongs to, or a member of a direct
// message.
bool may_unpin(const DsWorld& world, const DsConversation& home, const DsCaller& caller, const core::StoredPin& pin) {
  if (pin.pinned_by == caller.user_id) return true;
  if (home.kind == "dm") return true;
  auto group = world.groups.find(home.id);
  return group != world.groups.end() && is_group_admin(group->second, caller.user_id);
}

Response remove_pin(const DsCaller& caller, const core::UnpinRequest& body, DsWorld& world) {
  if (auto refused = check_named_caller(caller, body.actor_id, "actor_id")) return *refused;
  const DsConversation* home = member_home(caller, world, body.conversation_id);
  if (!home) return forbidden("not a member of this conversation");
  auto pins = world.pins.find(body.conversation_id);
  if (pins == world.pins.end()) return not_found("message is not pinned");
  auto pin = std::ranges::find_if(pins->second, [&](const core::StoredPin& p) { return p.message_id == body.message_id; });
  if (pin == pins->second.end()) return not_found("message is not pinned");
  if (!may_unpin(world, *home, caller, *pin)) return forbidden("only the pinner or an admin may unpin this message");
  pins->second.erase(pin);
  if (pins->second.empty()) world.pins.erase(pins);
  return json_response(200, ordered_json{{"ok", true}});
}

Response read_pins(const DsCaller& caller, const core::PinReadRequest& body, const DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  core::ListPinsResponse answer;
  if (member_home(caller, world, body.conversation_id)) {
    if (auto found = world.pins.find(body.conversation_id); found != world.pins.end()) answer.pins = found->second;
  }
  return record_response(answer);
}

}  // namespace

const api::WireRecord<DsPinKeystate>& wire_record(std::type_identity<DsPinKeystate>) { return kDsPinKeystate; }

bool pin_keystate_write_taken(const std::optional<core::StoredPinKeystate>& stored, bool mint,
                              const core::StoredPinKeystate& incoming) {
  if (mint) return !stored;
  if (!stored) return false;
  return std::pair(stored->generation, stored->epoch) < std::pair(incoming.generation, incoming.epoch);
}

void register_pin_routes(RouteTable& routes) {
  register_keystate_routes<PinKeystateKind>(routes, core::kPinKeystateReadPath, core::kPinKeystateWritePath);
  routes.add("POST", std::string(core::kPinCreatePath), signed_route(create_pin));
  routes.add("POST", std::string(core::kPinRemovePath), signed_route(remove_pin));
  routes.add("POST", std::string(core::kPinListPath), signed_route(read_pins));
  // What is stored for ?conversation_id=: {"pins": [{id, message_id, pinned_by, pinned_at}],
  // "keystate": {generation, epoch, device_id, actor_id} or null}.
  routes.add("GET", "/_test/ds/pins", [](const Request& request, ServerState& state) {
    const auto wanted = request.query_param("conversation_id");
    if (!wanted) return bad_request("needs ?conversation_id=");
    const std::string conversation(*wanted);
    ordered_json pins = ordered_json::array();
    if (auto found = state.ds.pins.find(conversation); found != state.ds.pins.end()) {
      for (const auto& p : found->second) {
        pins.push_back({{"id", p.id}, {"message_id", p.message_id}, {"pinned_by", p.pinned_by}, {"pinned_at", p.pinned_at}});
      }
    }
    Response answer = json_response(
        200, {{"pins", std::move(pins)}, {"keystate", shown_keystate<PinKeystateKind>(state.ds, conversation)}});
    answer.world_read_only = true;
    return answer;
  });
}

}  // namespace venlox::testbed
