#pragma once
// Invites, invite links and join requests as the delivery service keeps them: every record
// as filed and decided since, from which the directory derives what each user sees (a
// group's pending invites, links and requests, a user's pending invites) and the MLS
// roster derives who is about to join. Links keep their selector and the secret's hash
// only; failed token attempts are counted per user against a limit a test may set.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/wire_records.hpp"
#include "venlox/core/ds/directory_records.hpp"

namespace venlox::testbed {

struct DsInvite {
  std::string id;
  std::string group_id;
  std::string inviter_id;
  std::string invitee_id;
  std::string status;  // "pending", "accepted", "declined" or "revoked"
  std::string created_at;
  std::optional<std::string> answered_at;
  friend bool operator==(const DsInvite&, const DsInvite&) = default;
};

struct DsInviteLink {
  std::string id;
  std::string group_id;
  std::string created_by;
  std::string selector;
  std::string secret_hash;  // lowercase hex SHA-256 of the secret text
  std::optional<std::string> expires_at;
  std::optional<std::int64_t> max_uses;
  std::int64_t uses = 0;
  std::optional<std::string> revoked_at;
  std::string created_at;
  friend bool operator==(const DsInviteLink&, const DsInviteLink&) = default;
};

struct DsJoinRequest {
  std::string id;
  std::string group_id;
  std::string requester_id;
  std::string status;  // "pending", "approved" or "rejected"
  std::string created_at;
  std::optional<std::string> reviewed_at;
  std::optional<std::string> reviewer_id;
  friend bool operator==(const DsJoinRequest&, const DsJoinRequest&) = default;
};

// The answer a preview or redeem attempt got, so that a repeated attempt id is judged once.
struct DsLinkAttempt {
  std::string attempt_id;
  std::string user_id;
  unsigned status = 0;
  std::string body;
  friend bool operator==(const DsLinkAttempt&, const DsLinkAttempt&) = default;
};

// Failed token attempts by user; at `limit` failures the next attempt is answered 429.
struct DsLinkGuard {
  std::int64_t limit = 10;
  std::map<std::string, std::int64_t> failures;
  std::map<std::string, DsLinkAttempt> attempts;  // by attempt id
};

const api::WireRecord<DsInvite>& wire_record(std::type_identity<DsInvite>);
const api::WireRecord<DsInviteLink>& wire_record(std::type_identity<DsInviteLink>);
const api::WireRecord<DsJoinRequest>& wire_record(std::type_identity<DsJoinRequest>);
const api::WireRecord<DsLinkAttempt>& wire_record(std::type_identity<DsLinkAttempt>);

struct DsWorld;
struct DsGroup;

// The records in their stored form ({"invite_records", "invite_link_records",
// "join_request_records", "link_guard": {limit, failures, attempts}}), added to `out`.
void invite_world_to_json(const DsWorld& world, nlohmann::ordered_json& out);
// Reads those sections when present (a seed or the saved world); the text names what does
// not fit.
std::optional<std::string> seed_invite_world(DsWorld& world, const nlohmann::json& seed);

// What the directory shows: a user's pending invites; a group's pending invites (members),
// its links (admins) and the join requests `viewer` may see (admins all, anyone else its
// own), newest first.
std::vector<core::PendingInviteWire> pending_invites_of(const DsWorld& world, std::string_view user_id);
std::vector<core::GroupInviteWire> group_invites_of(const DsWorld& world, std::string_view group_id);
std::vector<core::InviteLinkWire> invite_links_of(const DsWorld& world, std::string_view group_id,
                                                  std::chrono::system_clock::time_point now);
std::vector<core::JoinRequestWire> join_requests_for(const DsWorld& world, std::string_view group_id,
                                                     std::string_view viewer, bool admin);

// Users invited into the group and not yet answered: the roster lists them so the
// inviter's reconcile adds their devices; their welcomes wait until they accept.
std::vector<std::string> pending_invitees(const DsWorld& world, std::string_view group_id);
bool has_pending_invite(const DsWorld& world, std::string_view group_id, std::string_view user_id);
// Whether the user has a pending join request for the group.
bool has_pending_join_request(const DsWorld& world, std::string_view group_id, std::string_view user_id);

// Makes the user a member of the group ("member" role) and of its MLS roster; nothing when
// they already are one.
void admit_member(DsWorld& world, DsGroup& group, const std::string& user_id);
// Drops the Welcomes waiting for a user who is not on the group's roster (an invite
// declined or revoked before it was accepted).
void drop_held_welcomes(DsWorld& world, std::string_view group_id, std::string_view user_id);

// Whether the link can still be used at `now` (not revoked, not expired, uses left).
bool invite_link_is_live(const DsInviteLink& link, std::chrono::system_clock::time_point now);

}  // namespace venlox::testbed
