/*
 * Answers who is in a voice room and how many are in each of several rooms. Counts come from one
 * batched request, and if that fails from a participant list per distinct room, a few at a time.
 * Participants get their client identity and name, then avatars from a directory lookup whose
 * failure leaves the list usable. The functions ending in _with take their lookups as arguments,
 * and the ones taking the session state bind them to the service.
 */
#include "venlox/engine/realtime/voice_rooms.hpp"

#include <map>
#include <unordered_map>

#include "venlox/api/wire_record_partial.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/directory_users.hpp"
#include "venlox/core/bounded_tasks.hpp"
#include "venlox/engine/realtime/identity.hpp"

namespace venlox::engine::realtime {

namespace asio = boost::asio;

namespace {

constexpr api::WireField<VoiceRoomCount> kVoiceRoomCountFields[] = {api::field<&VoiceRoomCount::channel_id>("channel_id"),
                                                                    api::field<&VoiceRoomCount::count>("count")};
constexpr api::WireRecord<VoiceRoomCount> kVoiceRoomCount{"struct VoiceRoomCount", kVoiceRoomCountFields,
                                                          api::WireForms::object};
// An absent picture is left out of the record, not written empty.
constexpr api::WireField<VoiceParticipantEntry> kVoiceParticipantFields[] = {
    api::field<&VoiceParticipantEntry::identity>("identity"), api::field<&VoiceParticipantEntry::name>("name"),
    api::field_left_out_when_default<&VoiceParticipantEntry::avatar_url>("avatar_url")};
constexpr api::WireRecord<VoiceParticipantEntry> kVoiceParticipant{"struct VoiceParticipantEntry",
                                                                   kVoiceParticipantFields, api::WireForms::object};

}  // namespace

// The type_identity argument carries no data; it only selects the overload for the record type.
const api::WireRecord<VoiceRoomCount>& wire_record(std::type_identity<VoiceRoomCount>) { return kVoiceRoomCount; }
const api::WireRecord<VoiceParticipantEntry>& wire_record(std::type_identity<VoiceParticipantEntry>) {
  return kVoiceParticipant;
}

// Gives one entry per requested id, in that order, repeats included, and 0 for rooms missing from
// the counts. Requesting a, b, a with a count of 3 for a gives a 3, b 0, a 3. Rooms that were not
// requested are left out.
std::vector<VoiceRoomCount> counts_in_request_order(const std::vector<std::string>& requested,
                                                    const std::vector<core::LivekitRoomCount>& counts) {
  std::unordered_map<std::string, std::uint64_t> by_room;
  // If a room is listed twice, the later count wins.
  for (const auto& count : counts) by_room[count.room] = count.count;
  std::vector<VoiceRoomCount> out;
  out.reserve(requested.size());
  for (const auto& id : requested) {
    const auto found = by_room.find(id);
    out.push_back({.channel_id = id, .count = found == by_room.end() ? 0 : found->second});
  }
  return out;
}

namespace {

// Each distinct room asked once, a few at a time; a room whose list fails counts 0.
asio::awaitable<std::vector<VoiceRoomCount>> counts_per_room(const std::vector<std::string>& requested,
                                                             const ParticipantsLookup& participants) {
  std::vector<core::LivekitRoomCount> counted;
  for (const auto& id : requested) {
    const bool seen = std::ranges::any_of(counted, [&](const core::LivekitRoomCount& c) { return c.room == id; });
    // Slots start at 0, the value that remains when a lookup fails. The vector is complete before
    // the lanes start and does not grow afterwards, so references into it stay valid.
    if (!seen) counted.push_back({.room = id, .count = 0});
  }
  // The lanes share one strand, so each writes its own slot without a lock.
  auto count_one = [&](std::size_t index) -> asio::awaitable<void> {
    auto lookup_call = participants(counted[index].room);
    auto listed = co_await std::move(lookup_call);
    if (listed) counted[index].count = static_cast<std::uint32_t>(listed->size());
  };
  // The lambda refers to locals of this coroutine, which is suspended here until the bounded run
  // is over, so they outlive the lanes.
  auto bounded_call = core::run_bounded(counted.size(), kRoomCountFallbackLanes, count_one);
  co_await std::move(bounded_call);
  // Brings back the repeats that were dropped above: a, b, a asks two rooms but returns three
  // entries.
  co_return counts_in_request_order(requested, counted);
}

// Sets each entry's avatar from the directory record of the user its identity names.
void add_avatars(std::vector<VoiceParticipantEntry>& entries, const std::vector<core::UserWire>& users) {
  std::map<std::string, std::optional<std::string>> avatars;
  for (const auto& user : users) avatars[user.id] = user.avatar_url;
  // An entry whose identity names no user, or whose user has no record or no picture, keeps its
  // empty avatar.
  for (auto& entry : entries) {
    const auto user = user_id_from_identity(entry.identity);
    if (!user) continue;
    if (const auto found = avatars.find(*user); found != avatars.end() && found->second) entry.avatar_url = *found->second;
  }
}

}  // namespace

asio::awaitable<std::vector<VoiceRoomCount>> list_voice_room_counts_with(std::vector<std::string> channel_ids,
                                                                         RoomCountsLookup batched,
                                                                         ParticipantsLookup participants) {
  // An empty request is answered at once, without calling the service.
  if (channel_ids.empty()) co_return std::vector<VoiceRoomCount>{};
  auto batched_call = batched(channel_ids);
  auto counts = co_await std::move(batched_call);
  // A successful batch is final: rooms it does not mention count 0 and are not asked for one by
  // one.
  if (counts) co_return counts_in_request_order(channel_ids, *counts);
  core::diag_logf("[voice] batched room counts unavailable, falling back per room: {}", counts.error().display());
  auto fallback_call = counts_per_room(channel_ids, participants);
  // The caller gets counts even if all these lookups fail as well; they are then 0, and no error
  // is returned.
  co_return co_await std::move(fallback_call);
}

asio::awaitable<std::vector<VoiceRoomCount>> list_voice_room_counts(std::shared_ptr<core::AppState> state,
                                                                    std::vector<std::string> channel_ids) {
  // Each lookup captures its own copy of the state pointer, so the state stays alive while a
  // lookup exists.
  RoomCountsLookup batched = [state](std::vector<std::string> rooms) {
    return core::ds_livekit_room_counts(state, std::move(rooms));
  };
  ParticipantsLookup participants = [state](std::string room) { return core::ds_livekit_participants(state, std::move(room)); };
  auto list_call = list_voice_room_counts_with(std::move(channel_ids), std::move(batched), std::move(participants));
  co_return co_await std::move(list_call);
}

std::vector<VoiceParticipantEntry> voice_participant_entries(const std::vector<core::ResolvedIdentity>& participants) {
  std::vector<VoiceParticipantEntry> entries;
  entries.reserve(participants.size());
  for (const auto& p : participants) {
    // The avatar is left empty here and filled in only after the directory has answered.
    entries.push_back({.identity = client_identity(p.user_id, p.identity, identity_kind(p.kind)), .name = p.name, .avatar_url = {}});
  }
  return entries;
}

asio::awaitable<core::CoreResult<std::vector<VoiceParticipantEntry>>> list_voice_participants_with(
    std::string channel_id, ParticipantsLookup participants, DirectoryLookup directory) {
  auto lookup_call = participants(std::move(channel_id));
  auto listed = co_await std::move(lookup_call);
  // Without the participant list there is nothing to return, so this error goes to the caller,
  // unlike a directory error below.
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::vector<VoiceParticipantEntry> entries = voice_participant_entries(*listed);
  std::vector<std::string> user_ids;
  for (const auto& entry : entries) {
    if (auto user = user_id_from_identity(entry.identity)) user_ids.push_back(std::move(*user));
  }
  // Nobody with a user id, or an empty room: the directory is not asked.
  if (user_ids.empty()) co_return entries;
  auto directory_call = directory(std::move(user_ids));
  auto users = co_await std::move(directory_call);
  // Pictures are an extra: when the directory fails, the error is logged and the entries go out
  // with identity and name alone.
  if (!users) {
    core::diag_logf("[voice] avatar enrich: lookup failed: {}", users.error().display());
    co_return entries;
  }
  add_avatars(entries, *users);
  co_return entries;
}

asio::awaitable<core::CoreResult<std::vector<VoiceParticipantEntry>>> list_voice_participants(
    std::shared_ptr<core::AppState> state, std::string channel_id) {
  ParticipantsLookup participants = [state](std::string room) { return core::ds_livekit_participants(state, std::move(room)); };
  DirectoryLookup directory = [state](std::vector<std::string> user_ids) {
    return core::read_directory_users(state, std::move(user_ids), std::nullopt);
  };
  auto list_call = list_voice_participants_with(std::move(channel_id), std::move(participants), std::move(directory));
  co_return co_await std::move(list_call);
}

}  // namespace venlox::engine::realtime
