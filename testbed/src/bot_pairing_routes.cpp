// Pairing bot hosts as the delivery service does it. A bot host opens a request without an
// account (its fields, the hash of its code, its device's request-signing key, its platform)
// and gets a poll secret; the service sets the request's end by its own clock and refuses a
// taken id. An admin of the group finds an open request by the hash (one for a further host
// only when that bot is the group's) and either creates the bot for a new-bot request (the
// bot user with the request's account key, its host device with the request's keys, a member
// on the group's MLS roster; the group's cap holds) or approves a host for an existing bot
// (the approval must verify under the admin's own device key and name this request, bot,
// group and ephemeral key, and not have ended). The host polls what became of its request.
// /_test/ds/pairing-edit alters a stored request as a path in between would.
#include <algorithm>
#include <cctype>

#include "bot_world.hpp"
#include "ds_route_helpers.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/core/ds/bot_pairing_records.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/testbed/invite_world.hpp"
#include "venlox/testbed/room_events.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

constexpr std::int64_t kPairingLifetimeSecs = 600;
constexpr std::size_t kMldsa44PublicKeyLength = 1312;

std::int64_t seconds_now(const ServerState& state) {
  return std::chrono::duration_cast<std::chrono::seconds>(state.clock.now().time_since_epoch()).count();
}

bool decodes_to(std::string_view text, std::size_t length) {
  auto bytes = api::base64_decode(text);
  return bytes && bytes->size() == length;
}

std::string verifier_of(const crypto::Bytes& secret) {
  return api::base64_encode(crypto::hash(crypto::HashAlg::Sha256, secret));
}

Response open_pairing(const Request& request, ServerState& state) {
  auto body = read_request<core::BotPairingOpenRequest>(request);
  if (!body) return std::move(body.error());
  if (!core::pairing_target_complete(body->request.target)) return bad_request("the target lacks its field");
  if (body->request.request_id.empty() || body->request.device_id.empty()) return bad_request("ids are not empty");
  if (!decodes_to(body->request.ephemeral_pub, 32)) return bad_request("ephemeral_pub is the base64 of 32 bytes");
  if (!decodes_to(body->code_lookup, 32)) return bad_request("code_lookup is the base64 of 32 bytes");
  if (!decodes_to(body->mldsa_pub, kMldsa44PublicKeyLength)) return bad_request("mldsa_pub is an ML-DSA-44 key");
  if (state.ds.bot_pairings.contains(body->request.request_id)) return conflict("request id taken");
  auto secret = crypto::random_bytes(32);
  if (!secret) return error_response(500, "internal", "no random bytes");
  DsBotPairing pairing{.request = std::move(body->request),
                       .code_lookup = std::move(body->code_lookup),
                       .mldsa_pub = std::move(body->mldsa_pub),
                       .platform = std::move(body->platform),
                       .poll_verifier = verifier_of(*secret)};
  pairing.request.expires_at = seconds_now(state) + kPairingLifetimeSecs;
  const std::int64_t expires_at = pairing.request.expires_at;
  const std::string id = pairing.request.request_id;
  state.ds.bot_pairings[id] = std::move(pairing);
  return record_response(core::BotPairingOpenResponse{.poll_secret = api::base64_encode(*secret), .expires_at = expires_at});
}

Response poll_pairing(const Request& request, ServerState& state) {
  auto body = read_request<core::BotPairingPollRequest>(request);
  if (!body) return std::move(body.error());
  auto found = state.ds.bot_pairings.find(body->request_id);
  auto secret = api::base64_decode(body->poll_secret);
  if (found == state.ds.bot_pairings.end() || !secret || verifier_of(*secret) != found->second.poll_verifier) {
    return error_response(401, "pairing_invalid", "no such request, or not its poll secret");
  }
  const DsBotPairing& pairing = found->second;
  core::BotPairingPollResponse answer{.bot_user_id = pairing.bot_user_id,
                                      .group_id = pairing.group_id,
                                      .host_approval = pairing.host_approval};
  if (pairing.state == "created") {
    answer.state = core::PairingPollState::created;
  } else if (pairing.state == "host_approved") {
    answer.state = core::PairingPollState::host_approved;
  } else {
    answer.state = seconds_now(state) >= pairing.request.expires_at ? core::PairingPollState::expired
                                                                     : core::PairingPollState::open;
  }
  Response out = record_response(answer);
  out.world_read_only = true;
  return out;
}

// The group the signer administers, or the refusal.
std::expected<DsGroup*, Response> administered_group(const DsCaller& caller, const std::optional<std::string>& user_id,
                                                     const std::string& group_id, DsWorld& world) {
  if (auto refused = check_acting_user(caller, user_id)) return std::unexpected(*refused);
  auto group = world.groups.find(group_id);
  if (group == world.groups.end()) return std::unexpected(not_found("no such group"));
  if (!is_group_admin(group->second, caller.user_id)) return std::unexpected(forbidden("only group admins may pair bots"));
  return &group->second;
}

bool bot_of_group(const DsGroup& group, std::string_view bot_user_id) {
  return std::ranges::any_of(group.bots, [&](const core::BotWire& bot) { return bot.user_id == bot_user_id; });
}

// The service gives back what is open under the hash whatever its end: the admin's client
// judges the end itself.
Response lookup_pairing(const DsCaller& caller, const core::BotPairingLookupRequest& body, DsWorld& world) {
  auto group = administered_group(caller, body.user_id, body.group_id, world);
  if (!group) return std::move(group.error());
  core::BotPairingLookupResponse answer;
  for (const auto& [id, pairing] : world.bot_pairings) {
    if (pairing.state != "open" || pairing.code_lookup != body.code_lookup) continue;
    const core::PairingTarget& target = pairing.request.target;
    if (target.kind == core::PairingTargetKind::existing_bot && !bot_of_group(**group, *target.bot_user_id)) continue;
    answer.request = pairing.request;
    break;
  }
  Response out = record_response(answer);
  out.world_read_only = true;
  return out;
}

// A username of the name's letters and digits (lower case), "bot" when it has none, with a
// number after it when that is taken.
std::string unique_username(const DsWorld& world, std::string_view name) {
  std::string base;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c))) base.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (base.empty()) base = "bot";
  const auto taken = [&](const std::string& candidate) {
    return std::ranges::any_of(world.users, [&](const auto& entry) { return entry.second.username == candidate; });
  };
  std::string candidate = base;
  for (int n = 2; taken(candidate); ++n) candidate = base + std::to_string(n);
  return candidate;
}

// The request's host device registered for `user_id` with the request's signing key.
void register_host_device(DsWorld& world, const std::string& user_id, const DsBotPairing& pairing) {
  DsDevice device;
  device.mldsa_public_key = api::base64_decode(pairing.mldsa_pub).value_or(crypto::Bytes());
  device.name = pairing.request.device_name;
  device.registered_at = api::now_rfc3339();
  world.devices[{user_id, pairing.request.device_id}] = std::move(device);
}

core::BotHostWire host_of(const DsBotPairing& pairing) {
  const std::string now = api::now_rfc3339();
  return core::BotHostWire{.device_id = pairing.request.device_id,
                           .device_name = pairing.request.device_name,
                           .created_at = now,
                           .last_seen = now,
                           .platform = pairing.platform,
                           .certified = false,
                           .revoked_at = std::nullopt};
}

Response create_bot(const DsCaller& caller, const core::CreateBotRequest& body, ServerState& state) {
  DsWorld& world = state.ds;
  auto group = administered_group(caller, body.user_id, body.group_id, world);
  if (!group) return std::move(group.error());
  auto found = world.bot_pairings.find(body.request_id);
  if (found == world.bot_pairings.end() || found->second.state != "open" ||
      found->second.request.target.kind != core::PairingTargetKind::new_bot ||
      found->second.request.ephemeral_pub != body.ephemeral_pub || seconds_now(state) >= found->second.request.expires_at) {
    return conflict("no open new-bot request with that id and key");
  }
  DsGroup& home = **group;
  if (home.bots.size() >= home.bot_limit) {
    return record_response(core::BotCreated{.status = core::BotCreatedStatus::limit_reached, .limit = home.bot_limit});
  }
  DsBotPairing& pairing = found->second;
  auto random = crypto::random_bytes(8);
  if (!random) return error_response(500, "internal", "no random bytes");
  const std::string bot_user_id = "bot-" + api::hex_encode(*random);
  const std::string username = unique_username(world, body.name);
  world.users[bot_user_id] =
      core::UserWire{.id = bot_user_id, .username = username, .preferred_name = body.name, .is_bot = true};
  world.accounts[bot_user_id] = core::AccountStatus{.user_id = bot_user_id,
                                                    .identity_version = 1,
                                                    .username = username,
                                                    .account_id_pub = pairing.request.target.account_id_pub};
  register_host_device(world, bot_user_id, pairing);
  home.bots.push_back(core::BotWire{.user_id = bot_user_id,
                                    .username = username,
                                    .preferred_name = body.name,
                                    .description = body.description,
                                    .created_by = caller.user_id,
                                    .created_at = api::now_rfc3339(),
                                    .hosts = {host_of(pairing)}});
  admit_member(world, home, bot_user_id);
  pairing.state = "created";
  pairing.bot_user_id = bot_user_id;
  pairing.group_id = body.group_id;
  world.bot_changes.push_back({{"path", std::string(core::kBotsCreatePath)}, {"body", api::to_wire_json(body)}});
  Response answer = record_response(core::BotCreated{.status = core::BotCreatedStatus::ok,
                                                     .bot_user_id = bot_user_id,
                                                     .device_id = pairing.request.device_id,
                                                     .group_id = body.group_id});
  answer.room_events.push_back(bots_changed_event(body.group_id));
  return answer;
}

// Why the signed approval is not this admin device's approval of this request, bot, group
// and key, in force now; none when it is.
std::optional<std::string> approval_refusal(const DsCaller& caller, const core::ApproveBotHostRequest& body,
                                            const DsGroup& group, const DsBotPairing& pairing, const DsWorld& world,
                                            std::int64_t now) {
  auto device = world.devices.find({caller.user_id, caller.device_id});
  if (device == world.devices.end()) return "the signing device is unknown";
  auto approval = core::open_host_approval(body.host_approval, device->second.mldsa_public_key);
  if (!approval) return "the approval does not verify under the signing device's key";
  if (approval->approver_user_id != caller.user_id || approval->approver_device_id != caller.device_id) {
    return "the approval names another approver";
  }
  if (approval->request_id != body.request_id || approval->bot_user_id != body.bot_user_id ||
      approval->group_id != group.group.id || approval->new_host_ephemeral_pub != pairing.request.ephemeral_pub) {
    return "the approval names another request, bot, group or key";
  }
  if (now >= approval->expires_at) return "the approval has expired";
  return std::nullopt;
}

Response approve_host(const DsCaller& caller, const core::ApproveBotHostRequest& body, ServerState& state) {
  DsWorld& world = state.ds;
  const BotPlace place = find_bot(world, body.bot_user_id);
  if (!place.bot) return not_found("no such bot");
  if (!is_group_admin(*place.group, caller.user_id)) return forbidden("only group admins may approve hosts");
  auto found = world.bot_pairings.find(body.request_id);
  if (found == world.bot_pairings.end() || found->second.state != "open" ||
      found->second.request.target.kind != core::PairingTargetKind::existing_bot ||
      found->second.request.target.bot_user_id != body.bot_user_id) {
    return conflict("no open request for a host of this bot");
  }
  DsBotPairing& pairing = found->second;
  if (auto refused = approval_refusal(caller, body, *place.group, pairing, world, seconds_now(state))) {
    return bad_request(*refused);
  }
  register_host_device(world, body.bot_user_id, pairing);
  place.bot->hosts.push_back(host_of(pairing));
  pairing.state = "host_approved";
  pairing.bot_user_id = body.bot_user_id;
  pairing.group_id = place.group->group.id;
  pairing.host_approval = body.host_approval;
  world.bot_changes.push_back({{"path", std::string(core::kBotHostsApprovePath)},
                               {"body", {{"bot_user_id", body.bot_user_id}, {"request_id", body.request_id}}}});
  Response answer = no_content();
  answer.room_events.push_back(bots_changed_event(place.group->group.id));
  return answer;
}

// {"request_id", "set": {key: value}}: the stored request with those keys replaced (null
// clears an optional one); the result must still read as a request.
Response edit_pairing(const Request& request, ServerState& state) {
  auto body = parse_json_body(request);
  if (!body) return std::move(body.error());
  const auto& b = *body;
  if (!b.is_object() || !b.contains("request_id") || !b["request_id"].is_string() || !b.contains("set") ||
      !b["set"].is_object()) {
    return bad_request("{\"request_id\": text, \"set\": object}");
  }
  auto found = state.ds.bot_pairings.find(b["request_id"].get<std::string>());
  if (found == state.ds.bot_pairings.end()) return not_found("no such pairing request");
  ordered_json edited = api::to_wire_json(found->second.request);
  for (const auto& [key, value] : b["set"].items()) {
    if (!edited.contains(key)) return bad_request("no such field: " + key);
    edited[key] = ordered_json::parse(value.dump());
  }
  const api::JsonDoc doc = api::json_doc_from_value(edited);
  auto read = core::read_pairing_request(doc.root());
  if (!read) return bad_request(read.error());
  found->second.request = std::move(*read);
  return record_response(found->second.request);
}

}  // namespace

void register_bot_pairing_routes(RouteTable& routes) {
  routes.add("POST", std::string(core::kBotPairingOpenPath), open_pairing);
  routes.add("POST", std::string(core::kBotPairingPollPath), poll_pairing);
  routes.add("POST", std::string(core::kBotPairingLookupPath), signed_route(lookup_pairing));
  routes.add("POST", std::string(core::kBotsCreatePath), signed_route(create_bot));
  routes.add("POST", std::string(core::kBotHostsApprovePath), signed_route(approve_host));
  routes.add("POST", "/_test/ds/pairing-edit", edit_pairing);
}

}  // namespace venlox::testbed
