// Direct-message channels, blocks and abuse reports. Every id a body names for the caller
// must be the signer. A DM's creator has accepted it from the start, every other member
// sees it as a request until they accept; the same set of members gets the DM they already
// share, and a block between the creator and any member answers "blocked". A DM is also an
// MLS conversation whose roster holds all its members, so the creator's reconcile adds
// their devices.
#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "ds_route_helpers.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/core/ds/dm_calls.hpp"
#include "venlox/testbed/dm_world.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

constexpr std::chrono::seconds kReportFoldWindow{60};
constexpr std::string_view kReportReasons[] = {"spam", "harassment", "illegal", "other"};

// Either record is enough, so a user with an account but no users entry can be in a DM;
// new_dm_member then leaves their profile fields unset.
bool known_user(const DsWorld& world, const std::string& user_id) {
  return world.users.contains(user_id) || world.accounts.contains(user_id);
}

// The creator first, then every other named user once, in the order first named.
std::vector<std::string> dm_member_ids(const core::CreateDmRequest& body) {
  // With creator a and member_ids b, a, b, c the result is a, b, c.
  std::vector<std::string> out{body.creator_id};
  for (const auto& id : body.member_ids) {
    if (std::ranges::find(out, id) == out.end()) out.push_back(id);
  }
  return out;
}

// Drops order, so two DMs are compared by who is in them.
std::set<std::string> member_set(const core::DmChannelWire& dm) {
  std::set<std::string> out;
  for (const auto& m : dm.members) out.insert(m.user_id);
  return out;
}

// Copies the profile as it stands at creation. Times come from the request body, and accepted_at
// is set for the creator alone, which makes the DM a request for the others.
core::DmMemberWire new_dm_member(const DsWorld& world, const std::string& user_id, const core::CreateDmRequest& body) {
  core::DmMemberWire member{.user_id = user_id, .added_by = body.creator_id, .added_at = body.created_at};
  if (auto user = world.users.find(user_id); user != world.users.end()) {
    member.username = user->second.username;
    member.preferred_name = user->second.preferred_name;
    member.avatar_url = user->second.avatar_url;
  }
  if (user_id == body.creator_id) member.accepted_at = body.created_at;
  return member;
}

// The existing flag is true just when the caller is handed a DM stored under another id than the
// one they asked for; a fresh DM and a repeated creation both answer false.
Response created_answer(const core::DmChannelWire& dm, bool existing) {
  return record_response(core::created_dm_wire(core::CreatedDmOk{
      .id = dm.id, .created_by = dm.created_by, .created_at = dm.created_at, .members = dm.members, .existing = existing}));
}

// Every check comes before the first write, so a refusal leaves the world unchanged. The DM and
// its conversation are stored under the same id, which is how leave_dm finds both.
Response create_dm(const DsCaller& caller, const core::CreateDmRequest& body, DsWorld& world) {
  if (auto refused = check_named_caller(caller, body.creator_id, "creator_id")) return *refused;
  const auto ids = dm_member_ids(body);
  if (ids.size() < 2) return bad_request("a DM needs another member than its creator");
  for (const auto& id : ids) {
    if (!known_user(world, id)) return error_response(404, "not_found", fmt::format("no such user: {}", id));
  }
  // Only blocks between the creator and a member count; two other members who block each other do
  // not stop the DM. The answer is a regular result record, not an error response.
  for (const auto& id : ids) {
    if (id != body.creator_id && users_block_each_other(world, body.creator_id, id)) {
      return record_response(core::created_dm_wire(core::CreatedDmBlocked{}));
    }
  }
  const std::set<std::string> wanted(ids.begin(), ids.end());
  // A repeat of a creation that landed answers as the first time; an id taken by another
  // DM or conversation is refused.
  if (auto same = world.dm_channels.find(body.id); same != world.dm_channels.end()) {
    // The stored members are compared as they are now: if c has left a DM created with a, b and c,
    // repeating that creation gets the conflict. created_at is not compared.
    if (same->second.created_by == body.creator_id && member_set(same->second) == wanted) {
      return created_answer(same->second, false);
    }
    return error_response(409, "conflict", "the DM id is taken");
  }
  // This search comes after the id check so that a repeated creation isn't reported as existing.
  // Who created the found DM doesn't matter, and a DM that c has left matches a request for the
  // remaining a and b.
  for (const auto& [id, dm] : world.dm_channels) {
    if (member_set(dm) == wanted) return created_answer(dm, true);
  }
  if (world.conversations.contains(body.id)) return error_response(409, "conflict", "the DM id is taken");

  core::DmChannelWire dm{.id = body.id, .created_by = body.creator_id, .created_at = body.created_at};
  DsConversation home{.id = body.id, .kind = "dm"};
  const std::string now = api::now_rfc3339();
  for (const auto& id : ids) {
    dm.members.push_back(new_dm_member(world, id, body));
    home.roster.push_back(DsRosterMember{.user_id = id, .member_since = now});
  }
  world.conversations[body.id] = std::move(home);
  world.dm_channels[body.id] = dm;
  return created_answer(dm, false);
}

// The DM the caller is a member of, or the refusal.
std::expected<core::DmChannelWire*, Response> member_dm(const DsCaller& caller, const std::string& dm_id,
                                                        const std::string& user_id, DsWorld& world) {
  // The pointer returned leads into the world's map, so changes the callers make through it are
  // changes to the stored DM. A missing DM answers 404, while a DM the user isn't in is forbidden.
  if (auto refused = check_acting_user(caller, user_id)) return std::unexpected(*refused);
  auto found = world.dm_channels.find(dm_id);
  if (found == world.dm_channels.end()) return std::unexpected(error_response(404, "not_found", "no such DM"));
  if (!dm_member(found->second, user_id)) return std::unexpected(forbidden("not a member of the DM"));
  return &found->second;
}

// Accepting again keeps the first time.
Response accept_dm(const DsCaller& caller, const core::AcceptDmRequest& body, DsWorld& world) {
  auto dm = member_dm(caller, body.dm_channel_id, body.user_id, world);
  if (!dm) return std::move(dm.error());
  // member_dm has already found this user in the list, so the search can't come back empty and the
  // iterator can be used unchecked.
  auto member = std::ranges::find((*dm)->members, body.user_id, &core::DmMemberWire::user_id);
  if (!member->accepted_at) member->accepted_at = body.accepted_at;
  return json_response(200, {{"ok", true}});
}

// Removes the user from the DM and from its conversation, so that the two member lists stay in
// step. The DM record stays even when its last member leaves, and its id stays taken.
Response leave_dm(const DsCaller& caller, const core::LeaveDmRequest& body, DsWorld& world) {
  auto dm = member_dm(caller, body.dm_channel_id, body.user_id, world);
  if (!dm) return std::move(dm.error());
  std::erase_if((*dm)->members, [&](const core::DmMemberWire& m) { return m.user_id == body.user_id; });
  // A DM can be stored without a conversation, since seed_dm_for adds none.
  if (auto home = world.conversations.find(body.dm_channel_id); home != world.conversations.end()) {
    std::erase_if(home->second.roster, [&](const DsRosterMember& m) { return m.user_id == body.user_id; });
    std::erase_if(home->second.welcomes, [&](const DsWelcome& w) { return w.user_id == body.user_id; });
    ++home->second.membership_version;
  }
  return json_response(200, {{"ok", true}});
}

// Adding a block that exists keeps its first time.
Response add_block(const DsCaller& caller, const core::BlockRequest& body, DsWorld& world) {
  if (auto refused = check_named_caller(caller, body.blocker_id, "blocker_id")) return *refused;
  if (body.blocker_id == body.blocked_id) return bad_request("cannot block yourself");
  // Direction matters: a blocking b and b blocking a are two records.
  const bool present = std::ranges::any_of(world.blocks, [&](const DsBlock& b) {
    return b.blocker_id == body.blocker_id && b.blocked_id == body.blocked_id;
  });
  if (!present) {
    // Appending keeps the blocks oldest first, the order blocks_of reads backwards.
    world.blocks.push_back(
        DsBlock{.blocker_id = body.blocker_id, .blocked_id = body.blocked_id, .blocked_at = api::now_rfc3339()});
  }
  return json_response(200, {{"ok", true}});
}

// Takes away the caller's own block and leaves the other user's, so the pair may still count as
// blocked. Removing a block that isn't there also answers ok.
Response remove_block(const DsCaller& caller, const core::BlockRequest& body, DsWorld& world) {
  if (auto refused = check_named_caller(caller, body.blocker_id, "blocker_id")) return *refused;
  std::erase_if(world.blocks,
                [&](const DsBlock& b) { return b.blocker_id == body.blocker_id && b.blocked_id == body.blocked_id; });
  return json_response(200, {{"ok", true}});
}

// All five fields must agree; the same complaint about another message is a new report.
bool same_report(const DsReport& filed, const core::ReportRequest& body) {
  return filed.reporter_id == body.reporter_id && filed.reported_id == body.reported_id &&
         filed.reason == body.reason && filed.conversation_id == body.conversation_id &&
         filed.message_id == body.message_id;
}

// An identical report filed within the last minute is that report again.
Response file_report(const Request& request, ServerState& state) {
  const auto now = state.clock.now();
  auto caller = authenticate_device(request, state.ds, now);
  if (!caller) return std::move(caller.error());
  auto body = read_request<core::ReportRequest>(request);
  if (!body) return std::move(body.error());
  if (auto refused = check_named_caller(*caller, body->reporter_id, "reporter_id")) return *refused;
  if (std::ranges::find(kReportReasons, body->reason) == std::end(kReportReasons)) {
    return bad_request("unknown report reason");
  }
  if (body->reporter_id == body->reported_id) return bad_request("cannot report yourself");
  DsWorld& world = state.ds;
  const std::int64_t now_unix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  for (const auto& filed : world.reports) {
    // A folded repeat does not move received_at_unix, so repeats can't stretch the window: filed
    // at second 100, a repeat at 150 returns the first id, and one at 160 is a new report.
    if (same_report(filed, *body) && now_unix - filed.received_at_unix < kReportFoldWindow.count()) {
      return json_response(200, {{"id", filed.id}});
    }
  }
  DsReport report{.id = fmt::format("report-{}", world.next_token++),
                  .reporter_id = body->reporter_id,
                  .reported_id = body->reported_id,
                  .reason = body->reason,
                  .conversation_id = body->conversation_id,
                  .message_id = body->message_id,
                  .received_at_unix = now_unix};
  world.reports.push_back(report);
  return json_response(200, {{"id", report.id}});
}

}  // namespace

void register_dm_routes(RouteTable& routes) {
  routes.add("POST", std::string(core::kDmCreatePath), signed_route(create_dm));
  routes.add("POST", std::string(core::kDmAcceptPath), signed_route(accept_dm));
  routes.add("POST", std::string(core::kDmLeavePath), signed_route(leave_dm));
  routes.add("POST", std::string(core::kBlocksAddPath), signed_route(add_block));
  routes.add("POST", std::string(core::kBlocksRemovePath), signed_route(remove_block));
  // Added without signed_route because file_report takes the raw request and the state, and
  // authenticates the caller itself.
  routes.add("POST", std::string(core::kReportsPath), file_report);
}

}  // namespace venlox::testbed
