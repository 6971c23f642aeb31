/*
 * Ties the Ds records to named wire fields and answers questions about the MLS state in a DsWorld:
 * which conversation carries the generations, which generation is current, where its commit log
 * ends and where it breaks. Callers resolve a conversation id to its home first, then pick a
 * generation in that home and read its commits. Two controls remove commits, either everything
 * below an epoch or one epoch. Both store the head before erasing, so later lookups still see how
 * far the log had reached. Pointers handed out lead into the world's own containers and last no
 * longer than the entries there.
 */
#include "venlox/testbed/mls_world.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "venlox/core/ds/catch_up_call.hpp"
#include "venlox/testbed/ds_world.hpp"

namespace venlox::testbed {

namespace {

using api::Absent;
using api::field;
using api::field_with;
using api::WireField;

constexpr WireField<DsRosterMember> kRosterFields[] = {field<&DsRosterMember::user_id>("user_id"),
                                                       field<&DsRosterMember::member_since>("member_since")};
constexpr api::WireRecord<DsRosterMember> kRoster{"struct DsRosterMember", kRosterFields};

constexpr WireField<DsGeneration> kGenerationFields[] = {
    field<&DsGeneration::generation>("generation"), field<&DsGeneration::commits>("commits", Absent::or_default),
    field<&DsGeneration::head>("head"), field<&DsGeneration::pruned_below>("pruned_below"),
    field<&DsGeneration::group_info>("group_info")};
constexpr api::WireRecord<DsGeneration> kGeneration{"struct DsGeneration", kGenerationFields};

constexpr WireField<DsWelcome> kWelcomeFields[] = {field<&DsWelcome::id>("id"), field<&DsWelcome::user_id>("user_id"),
                                                   field<&DsWelcome::device_id>("device_id"),
                                                   field<&DsWelcome::welcome>("welcome"),
                                                   field<&DsWelcome::acknowledged>("acknowledged", Absent::or_default)};
constexpr api::WireRecord<DsWelcome> kWelcome{"struct DsWelcome", kWelcomeFields};

// Unlike the other fields, kind goes through its own reader and writer functions; home_in compares
// the stored text with "channel".
constexpr WireField<DsConversation> kConversationFields[] = {
    field<&DsConversation::id>("id"),
    field_with<&DsConversation::kind, &core::read_conversation_kind, &core::write_conversation_kind>("kind"),
    field<&DsConversation::group_id>("group_id"),
    field<&DsConversation::roster>("roster", Absent::or_default),
    field<&DsConversation::generations>("generations", Absent::or_default),
    field<&DsConversation::welcomes>("welcomes", Absent::or_default),
    field<&DsConversation::membership_version>("membership_version", Absent::or_default)};
constexpr api::WireRecord<DsConversation> kConversation{"struct DsConversation", kConversationFields};

// Finds the conversation whose MLS state applies to an id. A channel with a group_id resolves to
// that group, while any other conversation is its own home. The step is taken once, so the group's
// own group_id is not followed. A channel whose group is absent falls back to the channel itself;
// an unknown id gives null.
template <class World>
auto* home_in(World& world, std::string_view conversation_id) {
  auto found = world.conversations.find(std::string(conversation_id));
  // The cast gives null the same pointer type as the other returns, const or not, which the
  // deduced return type requires.
  if (found == world.conversations.end()) return decltype(&found->second)(nullptr);
  if (found->second.kind == "channel" && found->second.group_id) {
    auto group = world.conversations.find(*found->second.group_id);
    if (group != world.conversations.end()) return &group->second;
  }
  return &found->second;
}

// Template over const and mutable homes, so both find_generation overloads share one search; if a
// number occurs twice, the first entry wins.
template <class Home>
auto* generation_in(Home& home, std::int64_t generation) {
  for (auto& g : home.generations) {
    if (g.generation == generation) return &g;
  }
  return decltype(&home.generations.front())(nullptr);
}

// The generation a control names (the current one when none), or why there is none.
std::expected<DsGeneration*, std::string> control_generation(DsWorld& world, std::string_view conversation_id,
                                                             std::optional<std::int64_t> generation) {
  DsConversation* home = mls_home(world, conversation_id);
  if (!home) return std::unexpected(fmt::format("no conversation {}", conversation_id));
  // With no generation named and none stored, the wanted number is 0 and the lookup below reports
  // an error.
  const std::int64_t wanted = generation.value_or(current_generation(*home));
  DsGeneration* found = find_generation(*home, wanted);
  if (!found) return std::unexpected(fmt::format("conversation {} has no generation {}", conversation_id, wanted));
  return found;
}

}  // namespace

// The argument carries nothing but a type, so overload resolution picks the record table for it at
// compile time.
const api::WireRecord<DsRosterMember>& wire_record(std::type_identity<DsRosterMember>) { return kRoster; }
const api::WireRecord<DsGeneration>& wire_record(std::type_identity<DsGeneration>) { return kGeneration; }
const api::WireRecord<DsWelcome>& wire_record(std::type_identity<DsWelcome>) { return kWelcome; }
const api::WireRecord<DsConversation>& wire_record(std::type_identity<DsConversation>) { return kConversation; }

const DsConversation* mls_home(const DsWorld& world, std::string_view conversation_id) {
  return home_in(world, conversation_id);
}
DsConversation* mls_home(DsWorld& world, std::string_view conversation_id) { return home_in(world, conversation_id); }

// The highest number wins whatever the order of the list. A home with no generations answers 0,
// the same as one that holds just generation 0, so the result does not prove that an entry exists.
std::int64_t current_generation(const DsConversation& home) {
  std::int64_t newest = 0;
  for (const auto& g : home.generations) newest = std::max(newest, g.generation);
  return newest;
}

const DsGeneration* find_generation(const DsConversation& home, std::int64_t generation) {
  return generation_in(home, generation);
}
DsGeneration* find_generation(DsConversation& home, std::int64_t generation) {
  return generation_in(home, generation);
}

// The head is the epoch after the last commit: commits at 0, 1 and 2 give 3, and an empty log
// gives 0. A stored head takes precedence, so once it is set, appending a commit does not move the
// result unless head is updated too.
std::int64_t generation_head(const DsGeneration& generation) {
  if (generation.head) return *generation.head;
  std::int64_t head = 0;
  for (const auto& c : generation.commits) head = std::max(head, c.epoch + 1);
  return head;
}

std::string mls_group_id_of(const DsConversation& home) { return mls_group_id_at(home, current_generation(home)); }

// Generation 0 uses the bare conversation id and later ones add a suffix, so home "c1" gives "c1"
// and then "c1#g1".
std::string mls_group_id_at(const DsConversation& home, std::int64_t generation) {
  return generation > 0 ? fmt::format("{}#g{}", home.id, generation) : home.id;
}

const DsRosterMember* roster_member(const DsConversation& home, std::string_view user_id) {
  for (const auto& m : home.roster) {
    if (m.user_id == user_id) return &m;
  }
  return nullptr;
}

bool is_registered_device(const DsWorld& world, const std::string& user_id, const std::string& device_id) {
  auto device = world.devices.find({user_id, device_id});
  return device != world.devices.end() && !device->second.revoked;
}

// Both halves must hold: the user is on this home's roster and the device is known and not
// revoked. The roster is read from the home passed in, so a channel id should go through mls_home
// first.
bool is_active_member(const DsWorld& world, const DsConversation& home, const std::string& user_id,
                      const std::string& device_id) {
  return roster_member(home, user_id) != nullptr && is_registered_device(world, user_id, device_id);
}

// Reports the first break in the commits from an epoch up to the head, or nothing if they run on
// without a gap. From 2, epochs 2, 3 and 5 give found 5, expected 4. A repeated epoch also breaks
// the run: 2, 2 gives found 2, expected 3. The pruned_below mark is not consulted.
std::optional<core::CommitHole> first_hole(const DsGeneration& generation, std::int64_t from) {
  std::vector<std::int64_t> epochs;
  for (const auto& c : generation.commits) {
    if (c.epoch >= from) epochs.push_back(c.epoch);
  }
  // The walk below compares neighbours, so it needs ascending epochs; the log itself may be in
  // another order.
  std::sort(epochs.begin(), epochs.end());
  std::int64_t expected = from;
  for (std::int64_t epoch : epochs) {
    if (epoch != expected) return core::CommitHole{.found = epoch, .expected = expected};
    ++expected;
  }
  // Catches commits lost at the end, where no later epoch reveals them. From 2, epochs 2 and 3
  // with head 6 give found 6, expected 4. A start at or past the head yields no hole.
  const std::int64_t head = generation_head(generation);
  if (expected < head) return core::CommitHole{.found = head, .expected = expected};
  return std::nullopt;
}

// Splits the comma-separated id list, trims spaces around each item and drops empty ones, so "a,
// ,b" gives a and b. Order and duplicates are kept.
std::vector<std::string> added_user_ids(const core::CommitWire& commit) {
  std::vector<std::string> out;
  if (!commit.added_user_id) return out;
  std::string_view rest = *commit.added_user_id;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

// Gathers a user's account key and one row per device. Revoked devices stay in the list, marked
// with revoked_at. Nothing is returned when the user has neither an account nor a device; having
// either one is enough.
std::optional<core::AddedIdentity> identity_of(const DsWorld& world, const std::string& user_id) {
  core::AddedIdentity out{.user_id = user_id, .account_id_pub = std::nullopt, .devices = {}};
  const auto account = world.accounts.find(user_id);
  if (account != world.accounts.end()) out.account_id_pub = account->second.account_id_pub;
  // Device keys are ordered by user and then device, and the empty device id sorts before all
  // others, so this starts at the user's first device and stops at the next user.
  for (auto it = world.devices.lower_bound({user_id, std::string()});
       it != world.devices.end() && it->first.first == user_id; ++it) {
    const DsDevice& device = it->second;
    core::DeviceCertRow row{.device_id = it->first.second};
    // A device without a certificate still gets a row, with its certificate fields left unset.
    if (device.cert) {
      row.device_cert = device.cert->device_cert;
      row.cert_issued_at = std::to_string(device.cert->cert_issued_at);
      row.cert_identity_version = static_cast<std::uint32_t>(device.cert->cert_identity_version);
      row.mls_signature_pub = device.cert->mls_signature_pub;
      row.mls_signature_pub_pq = device.cert->mls_signature_pub_pq;
    }
    if (device.revoked) row.revoked_at = device.revoked_at;
    out.devices.push_back(std::move(row));
  }
  if (account == world.accounts.end() && out.devices.empty()) return std::nullopt;
  return out;
}

// Returns nothing on success and the error text on failure. With commits 0 to 4 and below 3,
// epochs 3 and 4 remain, the head stays 5 and pruned_below becomes 3.
std::optional<std::string> prune_commit_log(DsWorld& world, std::string_view conversation_id,
                                            std::optional<std::int64_t> generation, std::int64_t below) {
  auto found = control_generation(world, conversation_id, generation);
  if (!found) return found.error();
  DsGeneration& g = **found;
  g.head = generation_head(g);  // the head stays where it was when its commits go
  std::erase_if(g.commits, [&](const core::CommitWire& c) { return c.epoch < below; });
  // The mark never moves back: pruning below 2 after pruning below 3 leaves it at 3.
  g.pruned_below = std::max(g.pruned_below.value_or(below), below);
  return std::nullopt;
}

// Removes each commit at one epoch without touching pruned_below, so the gap is not recorded as
// pruning. From commits 0, 1 and 2, punching 1 makes first_hole report found 2, expected 1.
std::optional<std::string> punch_commit_hole(DsWorld& world, std::string_view conversation_id,
                                             std::optional<std::int64_t> generation, std::int64_t epoch) {
  auto found = control_generation(world, conversation_id, generation);
  if (!found) return found.error();
  DsGeneration& g = **found;
  // Without a stored head, punching the last commit would just shorten the log and leave no hole
  // to find. It is stored even when no commit matches and an error is returned.
  g.head = generation_head(g);
  const auto removed = std::erase_if(g.commits, [&](const core::CommitWire& c) { return c.epoch == epoch; });
  if (removed == 0) return fmt::format("conversation {} has no commit at epoch {}", conversation_id, epoch);
  return std::nullopt;
}

}  // namespace venlox::testbed
