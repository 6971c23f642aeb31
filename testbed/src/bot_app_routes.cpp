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
#include "venlox/app_manifest/approval.hpp"
#include "venlox/core/ds/bot_app_records.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/testbed/room_events.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;
namespace manifest = app_manifest;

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

// Why the record is not an approval this admin's device made for this bot, group and
// sequence number; none when it is.
std::optional<std::string> record_refusal(const DsCaller& caller, const DsWorld& world, const DsGroup& group,
                                          const core::ApproveBotAppRequest& body,
                                          std::optional<std::string>& app_hash) {
  const auto kind = body.kind == core::StoredApprovalKind::development ? manifest::ApprovalKind::development
                                                                        : manifest::ApprovalKind::production;
  auto decoded = manifest::decode_signed_approval(kind, body.record);
  if (!decoded) return "the record is not a signed approval of its kind";
  const manifest::ApprovalCommon common = manifest::approval_common_fields(decoded->approval);
  if (common.bot_user_id != body.bot_user_id || common.installation_id != body.bot_user_id ||
      common.group_id != group.group.id || common.seq != body.seq) {
    return "the record names another bot, group or sequence number";
  }
  if (common.approver_user_id != caller.user_id || common.approver_device_id != caller.device_id) {
    return "the record names another approver";
  }
  auto device = world.devices.find({caller.user_id, caller.device_id});
  if (device == world.devices.end()) return "the signing device is unknown";
  const crypto::Bytes message = manifest::approval_signed_message(manifest::approval_label(kind), decoded->payload);
  if (!crypto::mldsa::verify(crypto::mldsa::ParameterSet::MlDsa44, device->second.mldsa_public_key, message, {},
                             decoded->signature)) {
    return "the record's signature does not verify under the signing device's key";
  }
  if (const auto* production = std::get_if<manifest::AppApproval>(&decoded->approval.record)) {
    app_hash = production->app_hash;
  }
  return std::nullopt;
}

Response approve_bot_app(const DsCaller& caller, const core::ApproveBotAppRequest& body, ServerState& state) {
  DsWorld& world = state.ds;
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  const BotPlace place = find_bot(world, body.bot_user_id);
  if (!place.bot) return not_found("no such bot");
  DsGroup& group = *place.group;
  if (!is_group_admin(group, caller.user_id)) return forbidden("only admins of the bot's group may approve its App");
  core::BotAppWire& app = app_of(group, body.bot_user_id);
  const std::int64_t latest = app.approval ? app.approval->seq : 0;
  if (body.seq != latest + 1) {
    return json_response(200, core::approve_bot_app_response_json(
                                  {.approved = false, .latest = static_cast<std::uint64_t>(std::max<std::int64_t>(latest, 0))}));
  }
  std::optional<std::string> app_hash;
  if (auto refusal = record_refusal(caller, world, group, body, app_hash)) return bad_request(*refusal);
  if (app_hash && world.blocked_app_hashes.contains(*app_hash)) {
    return error_response(403, "app_not_available", "this App is not available");
  }
  app.approval = core::AppApprovalWire{.seq = body.seq,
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
