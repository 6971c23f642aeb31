/*
 * Answers questions about the envelope logs held in DsWorld, and keeps each device's position in
 * them. A fetch goes through envelopes_after_cursor, which finds the cursor by device_cursor_key,
 * skips deleted envelopes and converts the rest with envelope_wire. Reading moves no cursor;
 * advance_device_cursor does that separately. EnvelopeIdIndex finds the log that holds an id,
 * using envelope_log_mark and log_only_grew_since to index just what was appended since its last
 * call.
 */
#include "venlox/testbed/envelope_log.hpp"

#include <array>

#include <fmt/format.h>

#include "venlox/testbed/ds_world.hpp"

namespace venlox::testbed {

namespace {

using api::Absent;
using api::field;
using api::WireField;

constexpr WireField<DsEnvelope> kEnvelopeFields[] = {
    field<&DsEnvelope::id>("id"),
    field<&DsEnvelope::conversation_id>("conversation_id"),
    field<&DsEnvelope::ciphertext>("ciphertext"),
    field<&DsEnvelope::reply_to_id>("reply_to_id"),
    field<&DsEnvelope::target_message_id>("target_message_id"),
    field<&DsEnvelope::sent_at>("sent_at"),
    field<&DsEnvelope::kind>("kind"),
    field<&DsEnvelope::seq>("seq"),
    field<&DsEnvelope::arrival>("arrival"),
    field<&DsEnvelope::generation>("generation"),
    field<&DsEnvelope::epoch>("epoch"),
    field<&DsEnvelope::delete_token_hash>("delete_token_hash"),
    field<&DsEnvelope::push_to>("push_to"),
    field<&DsEnvelope::push_mentions>("push_mentions")};
constexpr api::WireRecord<DsEnvelope> kEnvelope{"struct DsEnvelope", kEnvelopeFields};

constexpr WireField<DsEnvelopeLog> kLogFields[] = {
    field<&DsEnvelopeLog::conversation_id>("conversation_id"),
    field<&DsEnvelopeLog::last_seq>("last_seq", Absent::or_default),
    field<&DsEnvelopeLog::envelopes>("envelopes", Absent::or_default)};
constexpr api::WireRecord<DsEnvelopeLog> kLog{"struct DsEnvelopeLog", kLogFields};

constexpr WireField<DsDeviceCursor> kCursorFields[] = {
    field<&DsDeviceCursor::user_id>("user_id"), field<&DsDeviceCursor::device_id>("device_id"),
    field<&DsDeviceCursor::conversation_id>("conversation_id"), field<&DsDeviceCursor::last_seq>("last_seq"),
    field<&DsDeviceCursor::last_fetched_at>("last_fetched_at")};
constexpr api::WireRecord<DsDeviceCursor> kCursor{"struct DsDeviceCursor", kCursorFields};

}  // namespace

// The empty type_identity argument picks the overload by type, so no envelope has to exist to ask
// for its field table. The tables have static storage, so the returned references stay valid.
const api::WireRecord<DsEnvelope>& wire_record(std::type_identity<DsEnvelope>) { return kEnvelope; }
const api::WireRecord<DsEnvelopeLog>& wire_record(std::type_identity<DsEnvelopeLog>) { return kLog; }
const api::WireRecord<DsDeviceCursor>& wire_record(std::type_identity<DsDeviceCursor>) { return kCursor; }

// The separator keeps different triples apart: without it, user "ab" with device "c" and user "a"
// with device "bc" would share a key. Writing and reading a cursor both build the key here and
// must go on doing so.
std::string device_cursor_key(std::string_view user_id, std::string_view device_id, std::string_view conversation_id) {
  return fmt::format("{}\x1f{}\x1f{}", user_id, device_id, conversation_id);
}

// The stored sender is not looked up: sender_id is the same constant for every envelope. A stored
// ciphertext "0a1b" goes out as "mls:0a1b". Generation, epoch, delete_token_hash and the push
// fields are not passed on.
core::EnvelopeWire envelope_wire(const DsEnvelope& envelope) {
  return core::EnvelopeWire{.conversation_id = envelope.conversation_id,
                            .id = envelope.id,
                            .sender_id = std::string(core::kSealedSender),
                            .ciphertext = "mls:" + envelope.ciphertext,
                            .reply_to_id = envelope.reply_to_id,
                            .target_message_id = envelope.target_message_id,
                            .sent_at = envelope.sent_at,
                            .kind = envelope.kind,
                            .seq = envelope.seq,
                            .arrival = envelope.arrival};
}

EnvelopeLogMark envelope_log_mark(const std::vector<DsEnvelope>& envelopes) {
  EnvelopeLogMark mark{.count = envelopes.size()};
  // front() and back() are undefined on an empty vector, so an empty log's mark is a count of 0
  // with the ends left at their defaults.
  if (envelopes.empty()) return mark;
  const DsEnvelope& first = envelopes.front();
  const DsEnvelope& last = envelopes.back();
  mark.first_seq = first.seq;
  mark.first_arrival = first.arrival;
  mark.first_id = first.id;
  mark.last_seq = last.seq;
  mark.last_arrival = last.arrival;
  mark.last_id = last.id;
  return mark;
}

// Compares just the marked ends, so the cost does not grow with the log. With a mark of 3 and a
// log of 5, it checks envelopes 0 and 2; a log of 2 has shrunk and fails at once, which also keeps
// the index below in range.
bool log_only_grew_since(const EnvelopeLogMark& mark, const std::vector<DsEnvelope>& envelopes) {
  if (envelopes.size() < mark.count) return false;
  if (mark.count == 0) return true;
  const DsEnvelope& first = envelopes.front();
  const DsEnvelope& last = envelopes[mark.count - 1];
  return first.seq == mark.first_seq && first.arrival == mark.first_arrival && first.id == mark.first_id &&
         last.seq == mark.last_seq && last.arrival == mark.last_arrival && last.id == mark.last_id;
}

std::optional<std::string> EnvelopeIdIndex::log_holding(const std::map<std::string, DsEnvelopeLog>& logs,
                                                        const std::string& id) {
  // Forgets conversations that are gone, so their ids neither linger nor mix with a later log
  // under the same name.
  std::erase_if(logs_, [&](const auto& entry) { return !logs.contains(entry.first); });
  std::optional<std::string> holder;
  for (const auto& [conversation_id, log] : logs) {
    Indexed& indexed = logs_[conversation_id];
    std::size_t from = indexed.mark.count;
    // With 3 envelopes indexed and 5 in the log, only 3 and 4 are added. If the marked ends no
    // longer match, the ids are stale and the log is indexed again from 0.
    if (!log_only_grew_since(indexed.mark, log.envelopes)) {
      indexed.ids.clear();
      from = 0;
    }
    for (std::size_t i = from; i < log.envelopes.size(); ++i) indexed.ids.insert(log.envelopes[i].id);
    indexed.mark = envelope_log_mark(log.envelopes);
    // The loop goes on after a match so that the remaining logs are indexed too. If several logs
    // hold the id, the first in map order is returned.
    if (!holder && indexed.ids.contains(id)) holder = conversation_id;
  }
  return holder;
}

namespace {

constexpr std::array<bool, 256> kLowerHexDigits = [] {
  std::array<bool, 256> digits{};
  // The cast matters where char is signed: a byte above 0x7f would otherwise become a negative
  // index.
  for (char c = '0'; c <= '9'; ++c) digits[static_cast<unsigned char>(c)] = true;
  for (char c = 'a'; c <= 'f'; ++c) digits[static_cast<unsigned char>(c)] = true;
  return digits;
}();

}  // namespace

// Accepts whole bytes only, two digits each: "0a" passes, while "0A", "abc" and empty text fail.
bool is_lower_hex(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return false;
  // A ciphertext is checked on every post and is most of it: one table look-up a character
  // and no branch, where the comparisons' branches cost several times as much.
  bool all = true;
  for (const char c : text) all &= kLowerHexDigits[static_cast<unsigned char>(c)];
  return all;
}

// Generations are compared first, and epochs only within the same generation. With the head at
// generation 2, epoch 5, both (1, 9) and (2, 4) are behind, while (2, 5) and (3, 0) are not.
std::optional<core::EpochBehindBody> epoch_behind_head(const DsConversation& home, std::int64_t generation,
                                                       std::int64_t epoch) {
  const std::int64_t head_generation = current_generation(home);
  const DsGeneration* current = find_generation(home, head_generation);
  const std::int64_t head_epoch = current ? generation_head(*current) : 0;
  const bool behind = generation < head_generation || (generation == head_generation && epoch < head_epoch);
  if (!behind) return std::nullopt;
  return core::EpochBehindBody{.error = "epoch_behind", .head_epoch = head_epoch, .head_generation = head_generation};
}

// A conversation without a log reports 0, the same value envelopes_after_cursor starts from when a
// device has no cursor.
std::int64_t envelope_log_head(const DsWorld& world, const std::string& conversation_id) {
  auto log = world.envelope_logs.find(conversation_id);
  return log == world.envelope_logs.end() ? 0 : static_cast<std::int64_t>(log->second.last_seq);
}

std::int64_t advance_device_cursor(DsWorld& world, const std::string& user_id, const std::string& device_id,
                                   const std::string& conversation_id, std::int64_t last_seq,
                                   const std::string& last_fetched_at) {
  const std::string key = device_cursor_key(user_id, device_id, conversation_id);
  // try_emplace leaves an existing cursor untouched, so these values count only on a device's
  // first call for the conversation.
  auto [cursor, fresh] = world.device_cursors.try_emplace(key, DsDeviceCursor{.user_id = user_id,
                                                                               .device_id = device_id,
                                                                               .conversation_id = conversation_id,
                                                                               .last_seq = last_seq,
                                                                               .last_fetched_at = last_fetched_at});
  // A cursor never moves back. At 7, a late call with 5 changes neither the position nor the fetch
  // time and returns 7; a call with 9 moves both.
  if (!fresh && last_seq > cursor->second.last_seq) {
    cursor->second.last_seq = last_seq;
    cursor->second.last_fetched_at = last_fetched_at;
  }
  return cursor->second.last_seq;
}

std::vector<core::EnvelopeWire> envelopes_after_cursor(const DsWorld& world, const std::string& user_id,
                                                       const std::string& device_id,
                                                       const std::string& conversation_id) {
  std::vector<core::EnvelopeWire> out;
  auto log = world.envelope_logs.find(conversation_id);
  if (log == world.envelope_logs.end()) return out;
  std::int64_t after = 0;
  if (auto cursor = world.device_cursors.find(device_cursor_key(user_id, device_id, conversation_id));
      cursor != world.device_cursors.end()) {
    after = cursor->second.last_seq;
  }
  for (const auto& envelope : log->second.envelopes) {
    if (world.deleted_envelopes.contains(envelope.id)) continue;
    // Strictly greater, because the cursor names the last envelope already fetched: a cursor at 7
    // yields 8 onwards, in log order.
    if (static_cast<std::int64_t>(envelope.seq) > after) out.push_back(envelope_wire(envelope));
  }
  return out;
}

}  // namespace venlox::testbed
