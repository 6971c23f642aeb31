#pragma once
// The group-encryption side of the delivery service's world, per conversation: its kind,
// which conversation's MLS group it uses (a channel shares its group's), the roster with
// each member's start, per generation the accepted commits with the log head, what was
// pruned and the published GroupInfo, and the Welcomes waiting for devices. Records are the
// client's wire records where the client reads them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/mls_state_calls.hpp"

namespace venlox::testbed {

struct DsRosterMember {
  std::string user_id;
  std::string member_since;
  friend bool operator==(const DsRosterMember&, const DsRosterMember&) = default;
};

// One generation (group lineage) of a conversation's MLS group.
struct DsGeneration {
  std::int64_t generation = 0;
  std::vector<core::CommitWire> commits;  // the accepted commits still kept, in log order
  // The epoch after the last accepted commit (0 before any); none: derived from `commits`.
  std::optional<std::int64_t> head;
  std::optional<std::int64_t> pruned_below;
  std::optional<core::GroupInfoState> group_info;
  friend bool operator==(const DsGeneration&, const DsGeneration&) = default;
};

// A Welcome for one device (standard base64). An acknowledged one is no longer fetched but
// kept, so that a device that lost its group state can have it delivered again.
struct DsWelcome {
  std::string id;
  std::string user_id;
  std::string device_id;
  std::string welcome;
  bool acknowledged = false;
  friend bool operator==(const DsWelcome&, const DsWelcome&) = default;
};

struct DsConversation {
  std::string id;
  std::string kind;                     // "dm", "channel" or "group"
  std::optional<std::string> group_id;  // a channel's group conversation, whose MLS group it uses
  std::vector<DsRosterMember> roster;
  std::vector<DsGeneration> generations;
  std::vector<DsWelcome> welcomes;
  // Moves whenever the membership changes; the catch-up answers it when asked.
  std::uint64_t membership_version = 0;
  friend bool operator==(const DsConversation&, const DsConversation&) = default;
};

const api::WireRecord<DsRosterMember>& wire_record(std::type_identity<DsRosterMember>);
const api::WireRecord<DsGeneration>& wire_record(std::type_identity<DsGeneration>);
const api::WireRecord<DsWelcome>& wire_record(std::type_identity<DsWelcome>);
const api::WireRecord<DsConversation>& wire_record(std::type_identity<DsConversation>);

struct DsWorld;

// The conversation that holds the MLS state of `conversation_id`: the group of a channel
// that names one, else the conversation itself; none for an unknown id.
const DsConversation* mls_home(const DsWorld& world, std::string_view conversation_id);
DsConversation* mls_home(DsWorld& world, std::string_view conversation_id);

// The newest generation (0 when the group has none yet).
std::int64_t current_generation(const DsConversation& home);
const DsGeneration* find_generation(const DsConversation& home, std::int64_t generation);
DsGeneration* find_generation(DsConversation& home, std::int64_t generation);
std::int64_t generation_head(const DsGeneration& generation);

// The group's MLS group id at its current generation: the group conversation's id, with
// "#g<generation>" after it from generation 1 on.
std::string mls_group_id_of(const DsConversation& home);
// The same at a given generation.
std::string mls_group_id_at(const DsConversation& home, std::int64_t generation);

const DsRosterMember* roster_member(const DsConversation& home, std::string_view user_id);

// A device that is registered and not revoked.
bool is_registered_device(const DsWorld& world, const std::string& user_id, const std::string& device_id);
// A user on the roster acting from a registered device.
bool is_active_member(const DsWorld& world, const DsConversation& home, const std::string& user_id,
                      const std::string& device_id);

// The first gap of a generation's log from epoch `from` on: the epoch expected next and
// the one found instead (the head when the log ends early); none when the log is whole.
std::optional<core::CommitHole> first_hole(const DsGeneration& generation, std::int64_t from);

// The user ids a commit's `added_user_id` text names (comma-separated, blanks dropped).
std::vector<std::string> added_user_ids(const core::CommitWire& commit);

// A user's account key and every device with its certificate and revocation.
std::optional<core::AddedIdentity> identity_of(const DsWorld& world, const std::string& user_id);

// Test controls. The text names what does not fit.
// Deletes the commits below `below` and records that the log was pruned there.
std::optional<std::string> prune_commit_log(DsWorld& world, std::string_view conversation_id,
                                            std::optional<std::int64_t> generation, std::int64_t below);
// Deletes the one commit of `epoch`, leaving a gap in the log.
std::optional<std::string> punch_commit_hole(DsWorld& world, std::string_view conversation_id,
                                             std::optional<std::int64_t> generation, std::int64_t epoch);

}  // namespace venlox::testbed
