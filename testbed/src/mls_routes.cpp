// The group-encryption side: the commit log of a conversation, how the service sees one
// conversation's MLS group (conversation state, catch-up), the devices and identities of
// users.
#include <algorithm>
#include <iterator>
#include <set>

#include "ds_route_helpers.hpp"
#include "venlox/core/ds/catch_up_call.hpp"
#include "venlox/core/ds/mls_state_calls.hpp"
#include "venlox/testbed/dm_world.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

std::optional<Response> check_acting_device(const DsCaller& caller, const std::optional<std::string>& device_id) {
  if (device_id && *device_id != caller.device_id) return forbidden("device_id is not the signing device");
  return std::nullopt;
}

// A member whose device is registered and not revoked takes part in the conversation.
struct Standing {
  const DsConversation* home = nullptr;
  const DsRosterMember* member = nullptr;
  const DsDevice* device = nullptr;
  bool authorized() const { return member && device && !device->revoked; }
};

Standing standing_of(const DsWorld& world, const DsCaller& caller, std::string_view conversation_id) {
  Standing out;
  out.home = mls_home(world, conversation_id);
  if (out.home) out.member = roster_member(*out.home, caller.user_id);
  auto device = world.devices.find({caller.user_id, caller.device_id});
  if (device != world.devices.end()) out.device = &device->second;
  return out;
}

// The commit log of one generation from `since` on, for the conversation's members.
Response commits_since(const DsCaller& caller, const core::CommitsSinceRequest& body, const DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  if (auto refused = check_acting_device(caller, body.device_id)) return *refused;
  const Standing standing = standing_of(world, caller, body.conversation_id);
  if (!standing.home) return error_response(404, "not_found", "no such conversation");
  if (!standing.authorized()) return forbidden("not a member of the conversation");
  ordered_json commits = ordered_json::array();
  if (const DsGeneration* generation = find_generation(*standing.home, body.generation)) {
    for (const auto& commit : generation->commits) {
      if (commit.epoch >= body.since) commits.push_back(api::to_wire_json(commit));
    }
  }
  return json_response(200, {{"commits", std::move(commits)}});
}

// The identities of the users the listed commits add, each once, in the order first named.
std::vector<core::AddedIdentity> identities_added_by(const DsWorld& world,
                                                     const std::vector<core::CommitWire>& commits) {
  std::vector<std::string> users;
  for (const auto& commit : commits) {
    for (auto& user : added_user_ids(commit)) {
      if (std::find(users.begin(), users.end(), user) == users.end()) users.push_back(std::move(user));
    }
  }
  std::vector<core::AddedIdentity> out;
  for (const auto& user : users) {
    if (auto identity = identity_of(world, user)) out.push_back(std::move(*identity));
  }
  return out;
}

core::ConversationState state_entry(const DsWorld& world, const DsCaller& caller,
                                    const core::ConversationStateQuery& query) {
  core::ConversationState entry{.conversation_id = query.conversation_id, .head = -1};
  const Standing standing = standing_of(world, caller, query.conversation_id);
  entry.is_member = standing.member != nullptr;
  entry.device_registered = standing.device && !standing.device->revoked;
  if (standing.device) entry.device_registered_at = standing.device->registered_at;
  if (standing.member) entry.member_since = standing.member->member_since;
  entry.authorized = standing.authorized();
  // Nothing of the group itself goes to anyone else.
  if (!entry.authorized) return entry;

  const DsConversation& home = *standing.home;
  for (const auto& welcome : home.welcomes) {
    entry.welcome_pending |=
        !welcome.acknowledged && welcome.user_id == caller.user_id && welcome.device_id == caller.device_id;
  }
  entry.head_generation = current_generation(home);
  entry.generation = query.generation.value_or(entry.head_generation);
  const DsGeneration* generation = find_generation(home, entry.generation);
  if (!generation) return entry;

  entry.head = generation_head(*generation);
  entry.pruned_below = generation->pruned_below;
  for (const auto& commit : generation->commits) {
    if (!query.since || commit.epoch >= *query.since) entry.commits.push_back(commit);
    if (query.commit_at_epoch && commit.epoch == *query.commit_at_epoch) entry.commit_at_epoch = commit.commit;
  }
  entry.hole = first_hole(*generation, std::max(query.since.value_or(0), generation->pruned_below.value_or(0)));
  if (query.want_group_info_blob) entry.group_info = generation->group_info;
  entry.added_identities = identities_added_by(world, entry.commits);
  return entry;
}

Response conversation_state(const DsCaller& caller, const core::ConversationStateRequest& body,
                            const DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  if (auto refused = check_acting_device(caller, body.device_id)) return *refused;
  core::ConversationStateResponse answer;
  for (const auto& query : body.queries) answer.states.push_back(state_entry(world, caller, query));
  return record_response(answer);
}

// The cursor advances the device owes, each for its own device in a conversation it takes
// part in; the number applied (a cursor already further counts: it stands at least there).
std::uint32_t apply_advances(const DsCaller& caller, const std::vector<core::CursorAdvance>& advances, DsWorld& world) {
  std::uint32_t applied = 0;
  for (const auto& entry : advances) {
    if (entry.device_id != caller.device_id) continue;
    const DsConversation* home = mls_home(world, entry.conversation_id);
    if (!home || !is_active_member(world, *home, caller.user_id, caller.device_id)) continue;
    // A cursor past the log's head would hide the envelopes that come next: not taken.
    if (entry.last_seq > envelope_log_head(world, entry.conversation_id)) continue;
    advance_device_cursor(world, caller.user_id, caller.device_id, entry.conversation_id, entry.last_seq,
                          entry.last_fetched_at);
    ++applied;
  }
  return applied;
}

// The record of a direct conversation, for its members only, and whether the caller and
// another member block each other either way.
void add_dm_parts(const DsCaller& caller, const core::CatchUpRequest& body, const DsWorld& world,
                  core::CatchUpResponse& answer) {
  auto found = world.dm_channels.find(body.conversation_id);
  const core::DmChannelWire* dm = nullptr;
  if (found != world.dm_channels.end() && dm_member(found->second, caller.user_id)) dm = &found->second;
  if (body.want_dm && dm) answer.dm = *dm;
  if (!body.want_blocked) return;
  bool blocked = false;
  if (dm) {
    for (const auto& member : dm->members) {
      if (member.user_id != caller.user_id) blocked |= users_block_each_other(world, caller.user_id, member.user_id);
    }
  }
  answer.blocked = blocked;
}

// Whether a Welcome waits for the device here, and its key packages of the suite.
core::DevicePending device_pending(const DsCaller& caller, const DsConversation* home, std::int64_t suite,
                                   const DsWorld& world) {
  core::DevicePending pending;
  if (home) {
    for (const auto& welcome : home->welcomes) {
      pending.welcome_pending |=
          !welcome.acknowledged && welcome.user_id == caller.user_id && welcome.device_id == caller.device_id;
    }
  }
  auto stock = world.key_packages.find(key_package_stock_key(caller.user_id, caller.device_id));
  if (stock != world.key_packages.end()) {
    pending.unclaimed_key_packages = unclaimed_in_suite(stock->second, suite);
    pending.has_last_resort_key_package = has_last_resort_in_suite(stock->second, suite);
  } else {
    pending.unclaimed_key_packages = 0;
    pending.has_last_resort_key_package = false;
  }
  return pending;
}

// The state of a conversation around its envelopes: authorization, kind, MLS group id, the
// conversations sharing the group, roster, log heads, membership version, the device's
// pending state and, for a direct conversation, its record and block state; the envelopes
// above the device's cursor once the advances it carried are applied.
// The refusals that come before a catch-up reads or changes anything.
std::optional<Response> catch_up_refusal(const DsCaller& caller, const core::CatchUpRequest& body,
                                         const DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  if (auto refused = check_acting_device(caller, body.device_id)) return *refused;
  if (!world.conversations.contains(body.conversation_id))
    return error_response(404, "not_found", "no such conversation");
  return std::nullopt;
}

// The catch-up answer, after any cursor advances the request carried were applied.
Response catch_up_answer(const DsCaller& caller, const core::CatchUpRequest& body, const DsWorld& world,
                         std::optional<std::uint32_t> advanced) {
  auto conversation = world.conversations.find(body.conversation_id);
  const Standing standing = standing_of(world, caller, body.conversation_id);
  core::CatchUpResponse answer{.authorized = standing.authorized(), .kind = conversation->second.kind};
  answer.conversation_ids = {body.conversation_id};
  answer.advanced = advanced;
  if (body.pending_in_suite) answer.pending = device_pending(caller, standing.home, *body.pending_in_suite, world);
  if (!answer.authorized) return record_response(answer);

  const DsConversation& home = *standing.home;
  answer.mls_group_id = mls_group_id_of(home);
  // Every conversation that shares the group.
  std::set<std::string> sharing{home.id};
  for (const auto& [id, other] : world.conversations) {
    if (other.group_id == home.id) sharing.insert(id);
  }
  answer.conversation_ids.assign(sharing.begin(), sharing.end());
  if (body.want_roster) {
    for (const auto& member : home.roster) answer.roster.push_back(member.user_id);
    // Invited users are listed before they accept, so the inviter's reconcile adds them.
    if (home.kind == "group") {
      for (auto& invitee : pending_invitees(world, home.id)) {
        if (!roster_member(home, invitee)) answer.roster.push_back(std::move(invitee));
      }
    }
  }
  // A group's membership changes are counted on the group; a conversation without one
  // (a DM) keeps its own count.
  if (body.want_membership_version) {
    const auto group = world.groups.find(home.id);
    answer.membership_version =
        group != world.groups.end() ? group->second.membership_version : home.membership_version;
  }
  if (const DsGeneration* generation = find_generation(home, current_generation(home))) {
    answer.head = core::CatchUpHead{.generation = generation->generation, .epoch = generation_head(*generation)};
    if (generation->group_info) {
      answer.group_info_head =
          core::CatchUpHead{.generation = generation->group_info->generation, .epoch = generation->group_info->epoch};
    }
  }
  if (answer.kind == "dm") add_dm_parts(caller, body, world, answer);
  // The envelopes of every conversation sharing the group (the group and its channels), each
  // above the device's cursor of its own conversation, in the order they arrived: one MLS
  // group opens them all, so they come in one answer.
  if (body.want_envelopes) {
    for (const auto& id : answer.conversation_ids) {
      answer.seq_heads.push_back(core::SeqHead{.conversation_id = id, .seq = envelope_log_head(world, id)});
    }
    std::vector<core::EnvelopeWire> envelopes;
    for (const auto& id : answer.conversation_ids) {
      std::ranges::move(envelopes_after_cursor(world, caller.user_id, caller.device_id, id),
                        std::back_inserter(envelopes));
    }
    std::ranges::stable_sort(envelopes, {}, [](const core::EnvelopeWire& e) { return e.arrival.value_or(0); });
    for (const auto& envelope : envelopes) answer.envelopes.push_back(nlohmann::json(api::to_wire_json(envelope)));
  }
  return record_response(answer);
}

// A catch-up changes the world only through the cursor advances it carries; without any it
// is a read.
Response catch_up(const Request& request, ServerState& state) {
  auto caller = authenticate_device(request, state.ds, state.clock.now());
  if (!caller) return std::move(caller.error());
  auto body = read_request<core::CatchUpRequest>(request);
  if (!body) return std::move(body.error());
  if (auto refused = catch_up_refusal(*caller, *body, state.ds)) return *refused;
  if (!body->advance.empty()) {
    const auto advanced = apply_advances(*caller, body->advance, state.ds);
    return catch_up_answer(*caller, *body, state.ds, advanced);
  }
  Response answer = catch_up_answer(*caller, *body, std::as_const(state.ds), std::nullopt);
  answer.world_read_only = true;
  return answer;
}

Response registered_devices(const DsCaller&, const core::UserIdsRequest& body, const DsWorld& world) {
  core::RegisteredDevicesResponse answer;
  for (const auto& user : body.user_ids) {
    for (auto it = world.devices.lower_bound({user, std::string()}); it != world.devices.end() && it->first.first == user;
         ++it) {
      if (!it->second.revoked) answer.pairs.push_back({.user_id = user, .device_id = it->first.second});
    }
  }
  return record_response(answer);
}

Response roster_identities(const DsCaller&, const core::UserIdsRequest& body, const DsWorld& world) {
  core::RosterIdentitiesResponse answer;
  for (const auto& user : body.user_ids) {
    if (auto identity = identity_of(world, user)) answer.identities.push_back(std::move(*identity));
  }
  return record_response(answer);
}

}  // namespace

Response ds_routes::catch_up_preview(const DsCaller& caller, const core::CatchUpRequest& body, const DsWorld& world) {
  if (auto refused = catch_up_refusal(caller, body, world)) return *refused;
  return catch_up_answer(caller, body, world, std::nullopt);
}

void register_mls_routes(RouteTable& routes) {
  routes.add("POST", "/v1/commits/since", signed_route(commits_since));
  routes.add("POST", std::string(core::kConversationStatePath), signed_route(conversation_state));
  routes.add("POST", std::string(core::kCatchUpPath), catch_up);
  routes.add("POST", std::string(core::kRegisteredDevicesPath), signed_route(registered_devices));
  routes.add("POST", std::string(core::kRosterIdentitiesPath), signed_route(roster_identities));
}

}  // namespace venlox::testbed
