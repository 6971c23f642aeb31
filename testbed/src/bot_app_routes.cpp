// The Apps of a group's bots as the delivery service keeps them: per bot the latest approval
// an admin stored (its sequence number, kind, signed record, the manifest text it was made
// for, the approver and when it was stored) and the bot host's latest report. Members read
// them; an admin of the bot's group stores the next approval, which must be the latest + 1,
// decode as its kind, be signed by the admin's signing device and name this bot, group and
// sequence number; a host device of the bot reports what it has. Each change is told as
// "bots_changed" in the group's room, an approval also as "bot_app_approval" in the bot's
// inbox. An App hash a test blocked (/_test/ds/block-app) is refused "app_not_available".
#include "bot_world.hpp"
#include "ds_route_helpers.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/ds/bot_app_records.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/testbed/room_events.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

std::string stamp(const ServerState& state) {
  return api::format_rfc3339_z(std::chrono::time_point_cast<std::chrono::nanoseconds>(state.clock.now()));
}

core::BotAppWire& app_of(DsGroup& group, std::string_view bot_user_id) {
  auto found = std::ranges::find(group.bot_apps, bot_user_id, &core::BotAppWire::bot_user_id);
  if (found != group.bot_apps.end()) return *found;
  return group.bot_apps.emplace_back(core::BotAppWire{.bot_user_id = std::string(bot_user_id)});
}

Response read_bot_apps(const DsCaller& caller, const core::BotAppsReadRequest& body, const DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  auto found = world.groups.find(body.group_id);
  if (found == world.groups.end()) return not_found("no such group");
  const DsGroup& group = found->second;
  if (!group_member(group, caller.user_id)) return forbidden("only members of the group may read its Apps");
  core::BotAppsReadResponse answer;
  for (const core::BotWire& bot : group.bots) {
    if (body.bot_user_id && *body.bot_user_id != bot.user_id) continue;
    auto kept = std::ranges::find(group.bot_apps, bot.user_id, &core::BotAppWire::bot_user_id);
    answer.apps.push_back(kept != group.bot_apps.end() ? *kept : core::BotAppWire{.bot_user_id = bot.user_id});
  }
  return record_response(answer);
}

// The signed text as the clients write it: base64 of {"payload", "signature"}, both base64;
// the payload the approval's JSON, signed under its kind's label, a zero byte before it.
struct SignedApproval {
  crypto::Bytes payload;
  crypto::Bytes signature;
  nlohmann::json approval;
};

std::optional<SignedApproval> read_signed_approval(std::string_view record) {
  const auto outer = api::base64_decode(record);
  if (!outer) return std::nullopt;
  const auto wrapper = nlohmann::json::parse(outer->begin(), outer->end(), nullptr, false);
  if (!wrapper.is_object() || !wrapper.contains("payload") || !wrapper["payload"].is_string() ||
      !wrapper.contains("signature") || !wrapper["signature"].is_string()) {
    return std::nullopt;
  }
  auto payload = api::base64_decode(wrapper["payload"].get<std::string>());
  auto signature = api::base64_decode(wrapper["signature"].get<std::string>());
  if (!payload || !signature) return std::nullopt;
  auto approval = nlohmann::json::parse(payload->begin(), payload->end(), nullptr, false);
  if (!approval.is_object()) return std::nullopt;
  return SignedApproval{.payload = std::move(*payload), .signature = std::move(*signature), .approval = std::move(approval)};
}

bool text_is(const nlohmann::json& object, const char* key, std::string_view expected) {
  return object.contains(key) && object[key].is_string() && object[key].get<std::string>() == expected;
}

// Why the record is not an approval of its kind that this admin's device made for this bot,
// group and sequence number; none when it is. The production App hash is handed back.
std::optional<std::string> record_refusal(const DsCaller& caller, const DsWorld& world, const DsGroup& group,
                                          const core::ApproveBotAppRequest& body,
                                          std::optional<std::string>& app_hash) {
  const auto signed_approval = read_signed_approval(body.record);
  if (!signed_approval) return "the record is not a signed approval";
  const nlohmann::json& approval = signed_approval->approval;
  const bool development = body.kind == core::StoredApprovalKind::development;
  const bool has_app_hash = approval.contains("app_hash") && approval["app_hash"].is_string();
  const bool has_developer_key = approval.contains("developer_key") && approval["developer_key"].is_string();
  if (development ? (!has_developer_key || has_app_hash) : (!has_app_hash || has_developer_key)) {
    return "the record is not an approval of its kind";
  }
  if (!text_is(approval, "bot_user_id", body.bot_user_id) || !text_is(approval, "installation_id", body.bot_user_id) ||
      !text_is(approval, "group_id", group.group.id) || !approval.contains("seq") ||
      !approval["seq"].is_number_integer() || approval["seq"].get<std::int64_t>() != body.seq) {
    return "the record names another bot, group or sequence number";
  }
  if (!text_is(approval, "approver_user_id", caller.user_id) ||
      !text_is(approval, "approver_device_id", caller.device_id)) {
    return "the record names another approver";
  }
  auto device = world.devices.find({caller.user_id, caller.device_id});
  if (device == world.devices.end()) return "the signing device is unknown";
  const std::string_view label = development ? "venlox-app-dev-approval-v1" : "venlox-app-approval-v1";
  crypto::Bytes message(label.begin(), label.end());
  message.push_back(0);
  message.insert(message.end(), signed_approval->payload.begin(), signed_approval->payload.end());
  if (!crypto::mldsa::verify(crypto::mldsa::ParameterSet::MlDsa44, device->second.mldsa_public_key, message, {},
                             signed_approval->signature)) {
    return "the record's signature does not verify under the signing device's key";
  }
  if (has_app_hash) app_hash = approval["app_hash"].get<std::string>();
  return std::nullopt;
}

Response approve_bot_app(const DsCaller& caller, const core::ApproveBotAppRequest& body, ServerState& state) {
  DsWorld& world = state.ds;
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  const BotPlace place = find_bot(world, body.bot_user_id);
  if (!place.bot) return not_found("no such bot");
  DsGroup& group = *place.group;
  if (!is_group_admin(group, caller.user_id)) return forbidden("only admins of the bot's group may approve its App");
  // Nothing is kept for the bot until an approval is stored.
  const auto kept = std::ranges::find(group.bot_apps, body.bot_user_id, &core::BotAppWire::bot_user_id);
  const std::int64_t latest = kept != group.bot_apps.end() && kept->approval ? kept->approval->seq : 0;
  if (body.seq != latest + 1) {
    return json_response(200, core::approve_bot_app_response_json(
                                  {.approved = false, .latest = static_cast<std::uint64_t>(std::max<std::int64_t>(latest, 0))}));
  }
  std::optional<std::string> app_hash;
  if (auto refusal = record_refusal(caller, world, group, body, app_hash)) return bad_request(*refusal);
  if (app_hash && world.blocked_app_hashes.contains(*app_hash)) {
    return error_response(403, "app_not_available", "this App is not available");
  }
  app_of(group, body.bot_user_id).approval = core::AppApprovalWire{.seq = body.seq,
                                       .kind = body.kind,
                                       .record = body.record,
                                       .manifest = body.manifest,
                                       .approver_user_id = caller.user_id,
                                       .created_at = stamp(state)};
  Response answer = json_response(200, core::approve_bot_app_response_json({.approved = true}));
  answer.room_events.push_back(bots_changed_event(group.group.id));
  answer.room_events.push_back(bot_app_approval_event(body.bot_user_id, group.group.id, body.seq));
  return answer;
}

Response report_bot_app(const DsCaller& caller, const core::BotAppReportRequest& body, ServerState& state) {
  DsWorld& world = state.ds;
  if (caller.user_id != body.bot_user_id) return forbidden("only the bot's own hosts report its App");
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  const BotPlace place = find_bot(world, body.bot_user_id);
  if (!place.bot) return not_found("no such bot");
  const auto host = std::ranges::find(place.bot->hosts, caller.device_id, &core::BotHostWire::device_id);
  if (host == place.bot->hosts.end() || host->revoked_at) return forbidden("the signing device is no host of this bot");
  core::BotAppWire& app = app_of(*place.group, body.bot_user_id);
  app.report = core::BotAppReportWire{.state = body.state,
                                      .reason = body.reason,
                                      .detail = body.detail,
                                      .device_id = caller.device_id,
                                      .updated_at = stamp(state),
                                      .app_hash = body.app_hash,
                                      .manifest = body.manifest,
                                      .developer_key = body.developer_key,
                                      .source = body.source};
  Response answer = no_content();
  answer.room_events.push_back(bots_changed_event(place.group->group.id));
  return answer;
}

// {"app_hash"}: from now on approvals of that App hash are refused as not available.
Response block_app(const Request& request, ServerState& state) {
  auto body = parse_json_body(request);
  if (!body) return std::move(body.error());
  if (!body->is_object() || !body->contains("app_hash") || !(*body)["app_hash"].is_string()) {
    return bad_request("needs a text \"app_hash\"");
  }
  state.ds.blocked_app_hashes.insert((*body)["app_hash"].get<std::string>());
  return json_response(200, {{"ok", true}});
}

}  // namespace

void register_bot_app_routes(RouteTable& routes) {
  routes.add("POST", std::string(core::kReadBotAppsPath), signed_route(read_bot_apps));
  routes.add("POST", std::string(core::kBotAppApprovePath), signed_route(approve_bot_app));
  routes.add("POST", std::string(core::kBotAppReportPath), signed_route(report_bot_app));
  routes.add("POST", "/_test/ds/block-app", block_app);
}

}  // namespace venlox::testbed
