// The file keystate of a conversation. Only a member acting from a registered device reads
// or writes it; the sealed ring is stored as sent and never opened. A write names its
// signer as `actor_id` and the signer's device as `device_id`, at a (generation, epoch) the
// conversation's group has reached (else it is refused). Which writes are taken:
// "mint" while none is stored, "rotate" one key longer at a (generation, epoch) not older,
// "rewrap" as many keys at a newer (generation, epoch); anything else is answered
// {"status":"ok","updated":false} and changes nothing.
#include "ds_route_helpers.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

constexpr api::WireField<DsFileKeystate> kDsFileKeystateFields[] = {
    api::field<&DsFileKeystate::conversation_id>("conversation_id"),
    api::field<&DsFileKeystate::keystate>("keystate"), api::field<&DsFileKeystate::device_id>("device_id"),
    api::field<&DsFileKeystate::actor_id>("actor_id")};
constexpr api::WireRecord<DsFileKeystate> kDsFileKeystate{"struct DsFileKeystate", kDsFileKeystateFields};

Response read_file_keystate(const DsCaller& caller, const core::FileKeystateReadRequest& body, const DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  if (!member_home(caller, world, body.conversation_id)) return forbidden("not a member of this conversation");
  core::FileKeystateResponse answer;
  if (auto found = world.file_keystates.find(body.conversation_id); found != world.file_keystates.end()) {
    answer.keystate = found->second.keystate;
  }
  return record_response(answer);
}

Response write_file_keystate(const DsCaller& caller, const core::FileKeystateUpsert& body, DsWorld& world) {
  if (auto refused = check_keystate_writer(caller, body.actor_id, body.device_id)) return *refused;
  const DsConversation* home = member_home(caller, world, body.conversation_id);
  if (!home) return forbidden("not a member of this conversation");
  if (auto refused = check_position_reached(*home, body.generation, body.epoch)) return *refused;
  if (!api::base64_decode(body.wrapped_keyring)) return bad_request("\"wrapped_keyring\" is not base64");
  if (!api::base64_decode(body.nonce)) return bad_request("\"nonce\" is not base64");
  if (body.key_version < 1) return bad_request("\"key_version\" counts at least one key");
  const core::StoredFileKeystate incoming{.wrapped_keyring = body.wrapped_keyring,
                                          .nonce = body.nonce,
                                          .key_version = body.key_version,
                                          .generation = body.generation,
                                          .epoch = body.epoch};
  std::optional<core::StoredFileKeystate> stored;
  auto found = world.file_keystates.find(body.conversation_id);
  if (found != world.file_keystates.end()) stored = found->second.keystate;
  const bool taken = file_keystate_write_taken(stored, body.op, incoming);
  if (taken) {
    world.file_keystates[body.conversation_id] = DsFileKeystate{
        .conversation_id = body.conversation_id, .keystate = incoming, .device_id = body.device_id, .actor_id = caller.user_id};
  }
  world.file_keystate_writes.push_back(ordered_json{{"conversation_id", body.conversation_id},
                                                    {"op", body.op},
                                                    {"key_version", body.key_version},
                                                    {"generation", body.generation},
                                                    {"epoch", body.epoch},
                                                    {"device_id", body.device_id},
                                                    {"actor_id", caller.user_id},
                                                    {"updated", taken}});
  return json_response(200, ordered_json{{"status", "ok"}, {"updated", taken}});
}

}  // namespace

const api::WireRecord<DsFileKeystate>& wire_record(std::type_identity<DsFileKeystate>) { return kDsFileKeystate; }

bool file_keystate_write_taken(const std::optional<core::StoredFileKeystate>& stored, std::string_view op,
                               const core::StoredFileKeystate& incoming) {
  if (op == core::kFileKeystateMint) return !stored;
  if (!stored) return false;
  const auto mark = [](const core::StoredFileKeystate& k) { return std::pair(k.generation, k.epoch); };
  if (op == core::kFileKeystateRotate) {
    return incoming.key_version == stored->key_version + 1 && !(mark(incoming) < mark(*stored));
  }
  if (op == core::kFileKeystateRewrap) {
    return incoming.key_version == stored->key_version && mark(*stored) < mark(incoming);
  }
  return false;
}

void register_file_keystate_routes(RouteTable& routes) {
  routes.add("POST", std::string(core::kFileKeystateReadPath), signed_route(read_file_keystate));
  routes.add("POST", std::string(core::kFileKeystateWritePath), signed_route(write_file_keystate));
  // What is stored for ?conversation_id=: {"keystate": {key_version, generation, epoch,
  // device_id, actor_id}} or {"keystate": null}.
  routes.add("GET", "/_test/ds/file-keystate", [](const Request& request, ServerState& state) {
    ordered_json shown = nullptr;
    const auto wanted = request.query_param("conversation_id");
    if (!wanted) return bad_request("needs ?conversation_id=");
    if (auto found = state.ds.file_keystates.find(std::string(*wanted)); found != state.ds.file_keystates.end()) {
      const DsFileKeystate& k = found->second;
      shown = ordered_json{{"key_version", k.keystate.key_version},
                           {"generation", k.keystate.generation},
                           {"epoch", k.keystate.epoch},
                           {"device_id", k.device_id},
                           {"actor_id", k.actor_id}};
    }
    Response answer = json_response(200, {{"keystate", std::move(shown)}});
    answer.world_read_only = true;
    return answer;
  });
}

}  // namespace venlox::testbed
