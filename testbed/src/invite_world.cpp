/*
 * Carries invites, invite links, join requests and the link guard between DsWorld and JSON, and
 * answers questions about them. Field tables name the JSON keys; seed_invite_world reads a seed
 * through them into the world's maps, and invite_world_to_json writes the same sections back out.
 * The listing functions collect pointers into a const world, sort them newest first and build wire
 * records, looking names up at that moment. Two functions change state instead: admit_member adds
 * a user to a group and its conversation, and drop_held_welcomes clears what waits for a user off
 * the roster.
 */
#include "venlox/testbed/invite_world.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/testbed/ds_world.hpp"

namespace venlox::testbed {

namespace {

using api::Absent;
using api::field;
using api::WireField;
using ordered_json = nlohmann::ordered_json;

constexpr WireField<DsInvite> kInviteFields[] = {
    field<&DsInvite::id>("id"),           field<&DsInvite::group_id>("group_id"),
    field<&DsInvite::inviter_id>("inviter_id"), field<&DsInvite::invitee_id>("invitee_id"),
    field<&DsInvite::status>("status"),   field<&DsInvite::created_at>("created_at"),
    field<&DsInvite::answered_at>("answered_at")};
constexpr api::WireRecord<DsInvite> kInvite{"struct DsInvite", kInviteFields};

// Only "uses" is marked or_default, so a seeded link may leave it out.
constexpr WireField<DsInviteLink> kDsInviteLinkFields[] = {
    field<&DsInviteLink::id>("id"),
    field<&DsInviteLink::group_id>("group_id"),
    field<&DsInviteLink::created_by>("created_by"),
    field<&DsInviteLink::selector>("selector"),
    field<&DsInviteLink::secret_hash>("secret_hash"),
    field<&DsInviteLink::expires_at>("expires_at"),
    field<&DsInviteLink::max_uses>("max_uses"),
    field<&DsInviteLink::uses>("uses", Absent::or_default),
    field<&DsInviteLink::revoked_at>("revoked_at"),
    field<&DsInviteLink::created_at>("created_at")};
constexpr api::WireRecord<DsInviteLink> kDsInviteLink{"struct DsInviteLink", kDsInviteLinkFields};

constexpr WireField<DsJoinRequest> kJoinFields[] = {
    field<&DsJoinRequest::id>("id"),
    field<&DsJoinRequest::group_id>("group_id"),
    field<&DsJoinRequest::requester_id>("requester_id"),
    field<&DsJoinRequest::status>("status"),
    field<&DsJoinRequest::created_at>("created_at"),
    field<&DsJoinRequest::reviewed_at>("reviewed_at"),
    field<&DsJoinRequest::reviewer_id>("reviewer_id")};
constexpr api::WireRecord<DsJoinRequest> kJoin{"struct DsJoinRequest", kJoinFields};

constexpr WireField<DsLinkAttempt> kAttemptFields[] = {
    field<&DsLinkAttempt::attempt_id>("attempt_id"), field<&DsLinkAttempt::user_id>("user_id"),
    field<&DsLinkAttempt::status>("status"), field<&DsLinkAttempt::body>("body")};
constexpr api::WireRecord<DsLinkAttempt> kAttempt{"struct DsLinkAttempt", kAttemptFields};

// The caller checks that `name` is present, since at() throws on a missing key. An error carries
// the section's name in front, so a bad seed can be traced to its list.
template <class T>
std::expected<std::vector<T>, std::string> read_list(const nlohmann::json& seed, const char* name) {
  // The seed is plain json but the codec's document is built from ordered_json, a different type,
  // so the value crosses over as text.
  const api::JsonDoc doc = api::json_doc_from_value(ordered_json::parse(seed.at(name).dump()));
  auto read = api::read_wire<std::vector<T>>(doc.root());
  if (!read) return std::unexpected(fmt::format("\"{}\": {}", name, read.error().text()));
  return std::move(*read);
}

// Gives the error, or none on success and when the section is absent. The whole list is read
// before the first record is stored, so a bad record leaves the map as it was.
template <class T>
std::optional<std::string> seed_records(std::map<std::string, T>& into, const nlohmann::json& seed,
                                        const char* name) {
  if (!seed.contains(name)) return std::nullopt;
  auto records = read_list<T>(seed, name);
  if (!records) return records.error();
  // A repeated id replaces the earlier record. The key is copied before the move assignment
  // empties the record.
  for (auto& record : *records) into[record.id] = std::move(record);
  return std::nullopt;
}

// Each part is optional and is applied as soon as it is read: an error in "failures" comes after
// "limit" has been set.
std::optional<std::string> seed_guard(DsLinkGuard& guard, const nlohmann::json& section) {
  if (!section.is_object()) return "\"link_guard\" is an object";
  if (section.contains("limit")) {
    // The test is on the JSON type, not the value: 5 passes and 5.0 is refused.
    if (!section["limit"].is_number_integer()) return "\"link_guard\".\"limit\" is a whole number";
    guard.limit = section["limit"].get<std::int64_t>();
  }
  if (section.contains("failures")) {
    if (!section["failures"].is_object()) return "\"link_guard\".\"failures\" maps user ids to counts";
    for (const auto& [user, count] : section["failures"].items()) {
      if (!count.is_number_integer()) return "\"link_guard\".\"failures\" maps user ids to counts";
      guard.failures[user] = count.get<std::int64_t>();
    }
  }
  if (section.contains("attempts")) {
    auto attempts = read_list<DsLinkAttempt>(section, "attempts");
    if (!attempts) return attempts.error();
    for (auto& attempt : *attempts) guard.attempts[attempt.attempt_id] = std::move(attempt);
  }
  return std::nullopt;
}

// The pointer leads into the world's own map; null means the user is unknown, so callers test it
// first.
const core::UserWire* user_of(const DsWorld& world, std::string_view user_id) {
  auto found = world.users.find(std::string(user_id));
  return found == world.users.end() ? nullptr : &found->second;
}

std::optional<std::string> known_username_of(const DsWorld& world, std::string_view user_id) {
  const auto* user = user_of(world, user_id);
  return user ? std::optional<std::string>(user->username) : std::nullopt;
}

// Newest first by creation time, then by id for records made in the same instant.
template <class T>
std::vector<const T*> newest_first(std::vector<const T*> records) {
  // The greater pair sorts first: of ids "a" and "b" with equal created_at, "b" comes out ahead.
  // The id settles ties, so the order does not depend on how the records were collected.
  std::sort(records.begin(), records.end(), [](const T* a, const T* b) {
    return std::tie(a->created_at, a->id) > std::tie(b->created_at, b->id);
  });
  return records;
}

}  // namespace

// The argument is an empty tag that only selects the overload for its record type. The tables are
// constants, so the returned references stay valid.
const api::WireRecord<DsInvite>& wire_record(std::type_identity<DsInvite>) { return kInvite; }
const api::WireRecord<DsInviteLink>& wire_record(std::type_identity<DsInviteLink>) { return kDsInviteLink; }
const api::WireRecord<DsJoinRequest>& wire_record(std::type_identity<DsJoinRequest>) { return kJoin; }
const api::WireRecord<DsLinkAttempt>& wire_record(std::type_identity<DsLinkAttempt>) { return kAttempt; }

// Map keys are not written, because each record carries its own id and seeding rebuilds the keys
// from that.
void invite_world_to_json(const DsWorld& world, ordered_json& out) {
  auto values = [](const auto& records) {
    // Starting from an array makes an empty map come out as [] rather than null, which keeps it a
    // list for read_list.
    ordered_json list = ordered_json::array();
    for (const auto& [id, record] : records) list.push_back(api::to_wire_json(record));
    return list;
  };
  out["invite_records"] = values(world.invite_records);
  out["invite_link_records"] = values(world.invite_link_records);
  out["join_request_records"] = values(world.join_request_records);
  ordered_json guard;
  guard["limit"] = world.link_guard.limit;
  guard["failures"] = ordered_json(world.link_guard.failures);
  guard["attempts"] = values(world.link_guard.attempts);
  out["link_guard"] = std::move(guard);
}

// Stops at the first error, and sections read before it stay in the world. A section the seed
// leaves out keeps what the world already holds.
std::optional<std::string> seed_invite_world(DsWorld& world, const nlohmann::json& seed) {
  if (auto e = seed_records(world.invite_records, seed, "invite_records")) return e;
  if (auto e = seed_records(world.invite_link_records, seed, "invite_link_records")) return e;
  if (auto e = seed_records(world.join_request_records, seed, "join_request_records")) return e;
  // contains() has to come first: indexing a const json with a missing key is undefined.
  if (seed.contains("link_guard")) return seed_guard(world.link_guard, seed["link_guard"]);
  return std::nullopt;
}

std::vector<core::PendingInviteWire> pending_invites_of(const DsWorld& world, std::string_view user_id) {
  std::vector<const DsInvite*> mine;
  for (const auto& [id, invite] : world.invite_records) {
    if (invite.invitee_id == user_id && invite.status == "pending") mine.push_back(&invite);
  }
  std::vector<core::PendingInviteWire> out;
  for (const DsInvite* invite : newest_first(std::move(mine))) {
    // An invite whose group is not in the world is still listed, with an empty group name.
    auto group = world.groups.find(invite->group_id);
    out.push_back(core::PendingInviteWire{
        .id = invite->id,
        .group_id = invite->group_id,
        .group_name = group == world.groups.end() ? std::string() : group->second.group.name,
        .inviter_id = invite->inviter_id,
        .inviter_username = known_username_of(world, invite->inviter_id),
        .created_at = invite->created_at});
  }
  return out;
}

std::vector<core::GroupInviteWire> group_invites_of(const DsWorld& world, std::string_view group_id) {
  std::vector<const DsInvite*> pending;
  for (const auto& [id, invite] : world.invite_records) {
    if (invite.group_id == group_id && invite.status == "pending") pending.push_back(&invite);
  }
  std::vector<core::GroupInviteWire> out;
  for (const DsInvite* invite : newest_first(std::move(pending))) {
    // One lookup serves both the username and the preferred name; for an unknown invitee both are
    // absent while the ids remain.
    const auto* invitee = user_of(world, invite->invitee_id);
    out.push_back(core::GroupInviteWire{
        .id = invite->id,
        .invitee_id = invite->invitee_id,
        .invitee_username = invitee ? std::optional<std::string>(invitee->username) : std::nullopt,
        .invitee_preferred_name = invitee ? invitee->preferred_name : std::nullopt,
        .inviter_id = invite->inviter_id,
        .inviter_username = known_username_of(world, invite->inviter_id),
        .created_at = invite->created_at});
  }
  return out;
}

// A link is live until it is revoked, used up or expired. With max_uses 3, it is live at 2 uses
// and dead at 3; with no max_uses the count does not matter.
bool invite_link_is_live(const DsInviteLink& link, std::chrono::system_clock::time_point now) {
  if (link.revoked_at) return false;
  if (link.max_uses && link.uses >= *link.max_uses) return false;
  if (link.expires_at) {
    auto expiry = api::parse_rfc3339(*link.expires_at);
    // An expiry that does not parse counts as expired, and a link is already dead at the exact
    // instant of its expiry.
    if (!expiry || *expiry <= std::chrono::time_point_cast<std::chrono::nanoseconds>(now)) return false;
  }
  return true;
}

// Dead links are listed too, told apart by is_live, which is judged against the one `now` for the
// whole list. The selector and secret hash are not copied into the answer.
std::vector<core::InviteLinkWire> invite_links_of(const DsWorld& world, std::string_view group_id,
                                                  std::chrono::system_clock::time_point now) {
  std::vector<const DsInviteLink*> links;
  for (const auto& [id, link] : world.invite_link_records) {
    if (link.group_id == group_id) links.push_back(&link);
  }
  std::vector<core::InviteLinkWire> out;
  for (const DsInviteLink* link : newest_first(std::move(links))) {
    out.push_back(core::InviteLinkWire{.id = link->id,
                                       .created_at = link->created_at,
                                       .creator_username = known_username_of(world, link->created_by),
                                       .expires_at = link->expires_at,
                                       .max_uses = link->max_uses,
                                       .uses = link->uses,
                                       .revoked_at = link->revoked_at,
                                       .is_live = invite_link_is_live(*link, now)});
  }
  return out;
}

std::vector<core::JoinRequestWire> join_requests_for(const DsWorld& world, std::string_view group_id,
                                                     std::string_view viewer, bool admin) {
  std::vector<const DsJoinRequest*> visible;
  for (const auto& [id, request] : world.join_request_records) {
    // An admin sees every request of the group and anyone else only their own, whatever the
    // status: answered requests are listed along with pending ones.
    if (request.group_id == group_id && (admin || request.requester_id == viewer)) visible.push_back(&request);
  }
  std::vector<core::JoinRequestWire> out;
  for (const DsJoinRequest* request : newest_first(std::move(visible))) {
    out.push_back(core::JoinRequestWire{.id = request->id,
                                        .group_id = request->group_id,
                                        .requester_id = request->requester_id,
                                        .requester_username = known_username_of(world, request->requester_id),
                                        .status = request->status,
                                        .created_at = request->created_at});
  }
  return out;
}

// Names each invitee once, in the order of their first pending invite by id: invites a to u1, b to
// u2 and c to u1 give u1, u2.
std::vector<std::string> pending_invitees(const DsWorld& world, std::string_view group_id) {
  std::vector<std::string> out;
  for (const auto& [id, invite] : world.invite_records) {
    if (invite.group_id != group_id || invite.status != "pending") continue;
    if (std::find(out.begin(), out.end(), invite.invitee_id) == out.end()) out.push_back(invite.invitee_id);
  }
  return out;
}

// Answered invites do not count, so a user invited earlier is reported only while some invite
// still stands at exactly "pending".
bool has_pending_invite(const DsWorld& world, std::string_view group_id, std::string_view user_id) {
  return std::any_of(world.invite_records.begin(), world.invite_records.end(), [&](const auto& entry) {
    const DsInvite& invite = entry.second;
    return invite.group_id == group_id && invite.invitee_id == user_id && invite.status == "pending";
  });
}

bool has_pending_join_request(const DsWorld& world, std::string_view group_id, std::string_view user_id) {
  return std::any_of(world.join_request_records.begin(), world.join_request_records.end(), [&](const auto& entry) {
    const DsJoinRequest& request = entry.second;
    return request.group_id == group_id && request.requester_id == user_id && request.status == "pending";
  });
}

// Keeps the group's member list and the conversation's roster in step. The caller's group is
// changed in place.
void admit_member(DsWorld& world, DsGroup& group, const std::string& user_id) {
  const bool member = std::any_of(group.members.begin(), group.members.end(),
                                  [&](const core::GroupMemberWire& m) { return m.user_id == user_id; });
  // Admitting a member again changes nothing: a version of 4 becomes 5 on the first call and stays
  // 5 on the second.
  if (member) return;
  // Taken once, so joined_at and member_since agree.
  const std::string now = api::now_rfc3339();
  core::GroupMemberWire added{.user_id = user_id, .role = "member", .joined_at = now};
  // A user the world does not know is still admitted, just without profile details.
  if (const auto* user = user_of(world, user_id)) {
    added.username = user->username;
    added.preferred_name = user->preferred_name;
    added.avatar_url = user->avatar_url;
    added.is_bot = user->is_bot;
  }
  group.members.push_back(std::move(added));
  // Someone who left and returns must not be listed as both departed and present.
  std::erase(group.departed, user_id);
  ++group.membership_version;
  DsConversation& home = world.conversations[group.group.id];
  // operator[] has just created the conversation if its id is empty, so it gets its id and kind
  // here; an existing one is left alone.
  if (home.id.empty()) home = DsConversation{.id = group.group.id, .kind = "group"};
  // A roster entry already there is kept, along with its earlier member_since.
  if (!roster_member(home, user_id)) home.roster.push_back(DsRosterMember{.user_id = user_id, .member_since = now});
}

// Has an effect only once the user is off the roster, so the removal must come before this call.
// Acknowledged welcomes and those of other users stay.
void drop_held_welcomes(DsWorld& world, std::string_view group_id, std::string_view user_id) {
  auto home = world.conversations.find(std::string(group_id));
  if (home == world.conversations.end() || roster_member(home->second, user_id)) return;
  std::erase_if(home->second.welcomes, [&](const DsWelcome& w) { return w.user_id == user_id && !w.acknowledged; });
}

}  // namespace venlox::testbed
