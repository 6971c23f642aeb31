/*
 * Builds DmChannel values from the service's answers, gives them their JSON form and puts them in
 * order of activity. Both builders set last_activity_at to the creation time, which a caller may
 * replace with a later local time before sorting. Times can arrive in RFC 3339 or in the local
 * database's zoneless form, so the sort compares parsed instants and not the text.
 */
#include "venlox/engine/dms/dm_channel.hpp"

#include <algorithm>

#include "venlox/api/json.hpp"
#include "venlox/api/wire_record.hpp"

namespace venlox::engine::dms {

namespace {

// The adder and the time are arguments because the two kinds of answer supply them differently;
// everything else is copied from the wire member.
DmChannelMember member_record(const core::DmMemberWire& m, std::string added_by, std::string added_at) {
  return DmChannelMember{.user_id = m.user_id,
                         .username = m.username,
                         .preferred_name = m.preferred_name,
                         .avatar_url = m.avatar_url,
                         .added_by = std::move(added_by),
                         .added_at = std::move(added_at),
                         .accepted_at = m.accepted_at};
}

// Empty text is refused, so a time ending in a bare "." does not pass is_zoneless_time.
bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYY-MM-DD HH:MM:SS" with an optional "." and digits: the shape the local database
// writes its own times in.
bool is_zoneless_time(std::string_view text) {
  // Guarantees that every fixed position read below exists; the longest reach is the two digits at
  // 17 and 18.
  if (text.size() < 19) return false;
  const auto digits_at = [&](std::size_t at, std::size_t n) { return is_digits(text.substr(at, n)); };
  // Only the shape is tested: "2024-13-01 00:00:00" passes here, and judging the month is left to
  // parse_rfc3339.
  if (!(digits_at(0, 4) && text[4] == '-' && digits_at(5, 2) && text[7] == '-' && digits_at(8, 2) &&
        text[10] == ' ' && digits_at(11, 2) && text[13] == ':' && digits_at(14, 2) && text[16] == ':' &&
        digits_at(17, 2))) {
    return false;
  }
  const std::string_view rest = text.substr(19);
  return rest.empty() || (rest.front() == '.' && is_digits(rest.substr(1)));
}

struct ActivityKey {
  std::optional<api::UtcNanos> time;
  // Points into the vector being sorted, so that vector must not change until the last comparison
  // is done.
  const std::string* id;
};

// True when `a` is listed before `b`.
bool listed_before(const ActivityKey& a, const ActivityKey& b) {
  // A DM with a readable time goes before one without, so unreadable times gather at the end.
  if (a.time.has_value() != b.time.has_value()) return a.time.has_value();
  if (a.time && *a.time != *b.time) return *a.time > *b.time;
  // With equal times, or none on either side, the greater id goes first. This keeps the order the
  // same from one listing to the next.
  return *a.id > *b.id;
}

}  // namespace

namespace {

constexpr api::WireField<DmChannelMember> kDmChannelMemberFields[] = {
    api::field<&DmChannelMember::user_id>("user_id"),
    api::field<&DmChannelMember::username>("username"),
    api::field<&DmChannelMember::preferred_name>("preferred_name"),
    api::field<&DmChannelMember::avatar_url>("avatar_url"),
    api::field<&DmChannelMember::added_by>("added_by"),
    api::field<&DmChannelMember::added_at>("added_at"),
    api::field<&DmChannelMember::accepted_at>("accepted_at")};
constexpr api::WireRecord<DmChannelMember> kDmChannelMember{"struct DmChannelMember", kDmChannelMemberFields};

constexpr api::WireField<DmChannel> kDmChannelFields[] = {
    api::field<&DmChannel::id>("id"), api::field<&DmChannel::created_by>("created_by"),
    api::field<&DmChannel::created_at>("created_at"), api::field<&DmChannel::last_activity_at>("last_activity_at"),
    api::field<&DmChannel::members>("members")};
constexpr api::WireRecord<DmChannel> kDmChannel{"struct DmChannel", kDmChannelFields};

}  // namespace

// These stay outside the unnamed namespace, beside the types they describe, so argument-dependent
// lookup finds them from other source files too.
const api::WireRecord<DmChannelMember>& wire_record(std::type_identity<DmChannelMember>) { return kDmChannelMember; }
const api::WireRecord<DmChannel>& wire_record(std::type_identity<DmChannel>) { return kDmChannel; }

nlohmann::ordered_json to_json(const DmChannel& dm) { return api::to_wire_json(dm); }
nlohmann::ordered_json to_json(const std::vector<DmChannel>& dms) { return api::to_wire_json(dms); }

// An absent adder or time becomes empty text, not a null.
DmChannel dm_channel_from_wire(const core::DmChannelWire& wire) {
  DmChannel out{.id = wire.id, .created_by = wire.created_by, .created_at = wire.created_at,
                .last_activity_at = wire.created_at};
  for (const auto& m : wire.members) {
    out.members.push_back(member_record(m, m.added_by.value_or(""), m.added_at.value_or("")));
  }
  return out;
}

// Each member is recorded as added by the creator at the time sent in the request, while the
// channel's own creation time is the one in the answer.
DmChannel dm_channel_from_created(const core::CreatedDmOk& answer, const std::string& creator_id,
                                  const std::string& sent_created_at) {
  DmChannel out{.id = answer.id, .created_by = answer.created_by, .created_at = answer.created_at,
                .last_activity_at = answer.created_at};
  for (const auto& m : answer.members) out.members.push_back(member_record(m, creator_id, sent_created_at));
  return out;
}

// Text with a zone is tried first. A zoneless "2024-05-01 10:00:00" gets a "Z" and is read as
// 10:00 UTC; the shape test keeps that "Z" from being added to arbitrary text.
std::optional<api::UtcNanos> parse_activity_time(std::string_view text) {
  if (auto zoned = api::parse_rfc3339(text)) return *zoned;
  if (!is_zoneless_time(text)) return std::nullopt;
  auto as_utc = api::parse_rfc3339(std::string(text) + "Z");
  if (!as_utc) return std::nullopt;
  return *as_utc;
}

void sort_dms_by_activity(std::vector<DmChannel>& dms) {
  // Each time is read once, not once per comparison.
  std::vector<std::pair<ActivityKey, std::size_t>> keys;
  keys.reserve(dms.size());
  for (std::size_t i = 0; i < dms.size(); ++i) {
    keys.push_back({ActivityKey{parse_activity_time(dms[i].last_activity_at), &dms[i].id}, i});
  }
  std::ranges::stable_sort(keys, [](const auto& a, const auto& b) { return listed_before(a.first, b.first); });
  std::vector<DmChannel> sorted;
  sorted.reserve(dms.size());
  // Moving the DMs leaves the id pointers in keys aimed at moved-from strings, which is harmless
  // only because the sort is over. Each index occurs once, so no DM is moved twice.
  for (const auto& [key, index] : keys) sorted.push_back(std::move(dms[index]));
  dms = std::move(sorted);
}

}  // namespace venlox::engine::dms
