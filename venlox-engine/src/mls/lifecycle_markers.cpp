/*
 * Keeps small facts about a conversation's groups as rows of the mls_kv table, with the marker's
 * name as the scope and a key built from the conversation and generation. Readers fold a missing
 * row and a failed read into one empty answer, so callers cannot tell them apart. Writers log a
 * failure and carry on, except record_unfinished_creation, which returns it. The left-tree
 * functions form a chain: the stored bytes are decoded to intervals, changed in memory, then
 * trimmed, encoded and written back whole. Nothing is held between calls and no lock is taken
 * here.
 */
#include "venlox/engine/mls/lifecycle_markers.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/core.h>

#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/db_timestamp.hpp"
#include "venlox/engine/mls/group_id.hpp"

namespace venlox::engine::mls {

namespace {

using core::db::Blob;
using core::db::Connection;

// All ones in the end field means the interval is still open, so a real end of 2^64-1 would read
// back as open.
constexpr std::uint64_t kOpenEnd = ~std::uint64_t{0};
// Two 8-byte integers, the start and then the end.
constexpr std::size_t kIntervalSize = 16;

// The bound key of a marker row: the group id's bytes as a BLOB (kept alive by the caller).
struct MarkerKey {
  std::string id;
  Blob blob() const { return Blob{crypto::as_bytes(id)}; }
};
// The key is mls_group_id's text for the pair, the same form that unfinished_creations later hands
// to parse_mls_group_id.
MarkerKey marker_key(std::string_view conversation_id, std::int64_t generation) {
  return MarkerKey{mls_group_id(conversation_id, generation)};
}

// Appends the least significant byte first, so 258 becomes 02 01 followed by six zero bytes.
// Because it appends, successive calls lay values side by side, which encode_left_tree relies on.
void put_u64_le(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
// Folds from byte 7 down to byte 0, so 02 01 and six zeros give 258 again. It reads eight bytes
// without checking, so the caller must have made sure of the length; bytes past the eighth are
// ignored.
std::uint64_t get_u64_le(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[static_cast<std::size_t>(i)];
  return value;
}

// The marker's value; none when there is no row or the read fails.
std::optional<std::vector<std::uint8_t>> read_marker(Connection& db, std::string_view marker, const MarkerKey& key) {
  // A key passed as a temporary lives until this function returns, so it covers both the binding
  // here and the step below.
  auto stmt = db.prepare("SELECT value FROM mls_kv WHERE scope = ?1 AND key = ?2", {marker, key.blob()});
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  // The first test catches a step that failed, the second a step that found no row.
  if (!row || !*row) return std::nullopt;
  auto value = stmt->bytes(0);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The result is the number of rows removed, which take_fresh_join needs. Removing nothing is a
// success with 0, not an error.
core::CoreResult<std::int64_t> delete_marker(Connection& db, std::string_view marker, const MarkerKey& key) {
  return db.execute("DELETE FROM mls_kv WHERE scope = ?1 AND key = ?2", {marker, key.blob()});
}

core::CoreResult<std::int64_t> replace_marker(Connection& db, std::string_view marker, const MarkerKey& key,
                                              std::span<const std::uint8_t> value) {
  return db.execute("INSERT OR REPLACE INTO mls_kv (scope, key, value) VALUES (?1, ?2, ?3)",
                    {marker, key.blob(), Blob{value}});
}

}  // namespace

// A value that is not exactly 8 bytes long counts as no marker, so mark_fresh_join and
// record_entitlement treat it like a missing row.
std::optional<std::uint64_t> read_join_marker(Connection& db, std::string_view conversation_id,
                                              std::int64_t generation) {
  auto value = read_marker(db, kFirstJoinMarker, marker_key(conversation_id, generation));
  if (!value || value->size() != 8) return std::nullopt;
  return get_u64_le(*value);
}

void record_join_marker(Connection& db, std::string_view conversation_id, std::int64_t generation,
                        std::uint64_t epoch, JoinMarkerVerb verb) {
  // The choice decides which epoch survives a second join: replacing stores the new one, ignoring
  // keeps the one already there. A SQL verb cannot be bound as a parameter, so it is formatted in
  // from these two literals while the values stay bound.
  const std::string_view verb_text = verb == JoinMarkerVerb::InsertOrReplace ? "INSERT OR REPLACE" : "INSERT OR IGNORE";
  const std::string sql = fmt::format("{} INTO mls_kv (scope, key, value) VALUES (?1, ?2, ?3)", verb_text);
  const MarkerKey key = marker_key(conversation_id, generation);
  std::vector<std::uint8_t> value;
  put_u64_le(value, epoch);
  if (auto done = db.execute(sql, {kFirstJoinMarker, key.blob(), Blob{value}}); !done) {
    core::diag_logf("[mls] could not record the join of {} generation {}: {}", conversation_id, generation,
                    done.error().display());
  }
}

void mark_fresh_join(Connection& db, std::string_view conversation_id, std::int64_t generation) {
  // A recorded join means this is not the first one. This call therefore has to come before
  // record_join_marker for the same generation, or the fresh mark is never set.
  if (read_join_marker(db, conversation_id, generation)) return;
  const MarkerKey key = marker_key(conversation_id, generation);
  // The value is left empty because take_fresh_join looks only at whether a row was there.
  auto done = db.execute("INSERT OR REPLACE INTO mls_kv (scope, key, value) VALUES (?1, ?2, X'')",
                         {kFreshJoinMarker, key.blob()});
  if (!done) core::diag_logf("[mls] could not mark the first join of {}: {}", conversation_id, done.error().display());
}

// Tests and clears the mark with a single DELETE, so a second call answers false. A failed delete
// also answers false.
bool take_fresh_join(Connection& db, std::string_view conversation_id, std::int64_t generation) {
  auto deleted = delete_marker(db, kFreshJoinMarker, marker_key(conversation_id, generation));
  return deleted && *deleted > 0;
}

// Only the row's presence counts, not its value. A failed query reads as no marker.
bool has_unconfirmed_join(Connection& db, std::string_view conversation_id, std::int64_t generation) {
  const MarkerKey key = marker_key(conversation_id, generation);
  auto found = db.query_optional_integer("SELECT 1 FROM mls_kv WHERE scope = ?1 AND key = ?2",
                                         {kUnconfirmedJoinMarker, key.blob()});
  return found && found->has_value();
}

void clear_unconfirmed_join(Connection& db, std::string_view conversation_id, std::int64_t generation) {
  if (auto done = delete_marker(db, kUnconfirmedJoinMarker, marker_key(conversation_id, generation)); !done) {
    core::diag_logf("[mls] could not clear the unconfirmed-join marker for {} generation {}: {}", conversation_id,
                    generation, done.error().display());
  }
}

// The value must be read before the row is deleted, because the answer depends on its length. A
// value shorter than 8 bytes is removed as well but answers false.
bool take_rebuild_pending(Connection& db, std::string_view conversation_id, std::int64_t generation) {
  const MarkerKey key = marker_key(conversation_id, generation);
  auto value = read_marker(db, kRebuildPendingMarker, key);
  if (!value) return false;
  (void)delete_marker(db, kRebuildPendingMarker, key);
  return value->size() >= 8;
}

// The intervals {5, 9} and {12, open} become 32 bytes: 5, 9, 12 and the all-ones end. An empty
// list becomes an empty value.
std::vector<std::uint8_t> encode_left_tree(const std::vector<LeftTreeInterval>& intervals) {
  std::vector<std::uint8_t> out;
  out.reserve(intervals.size() * kIntervalSize);
  for (const LeftTreeInterval& interval : intervals) {
    put_u64_le(out, interval.start);
    put_u64_le(out, interval.end.value_or(kOpenEnd));
  }
  return out;
}

// The 8-byte form has to be tested first, because the loop would find no full pair in it and
// return nothing.
std::vector<LeftTreeInterval> decode_left_tree(std::span<const std::uint8_t> value) {
  // The older form: one open interval from an 8-byte start.
  if (value.size() == 8) return {LeftTreeInterval{get_u64_le(value), std::nullopt}};
  std::vector<LeftTreeInterval> out;
  // Only whole pairs are read: 40 bytes give two intervals and the last 8 bytes are ignored. An
  // empty value gives an empty list.
  for (std::size_t at = 0; at + kIntervalSize <= value.size(); at += kIntervalSize) {
    const std::uint64_t end = get_u64_le(value.subspan(at + 8, 8));
    out.push_back(LeftTreeInterval{get_u64_le(value.subspan(at, 8)),
                                   end == kOpenEnd ? std::nullopt : std::optional<std::uint64_t>(end)});
  }
  return out;
}

std::vector<LeftTreeInterval> read_left_tree(Connection& db, std::string_view conversation_id,
                                             std::int64_t generation) {
  auto value = read_marker(db, kLeftTreeMarker, marker_key(conversation_id, generation));
  if (!value) return {};
  return decode_left_tree(*value);
}

void write_left_tree(Connection& db, std::string_view conversation_id, std::int64_t generation,
                     std::vector<LeftTreeInterval> intervals) {
  // Entries are dropped from the front, and record_left_tree appends at the back, so the intervals
  // recorded first go first. A list two over the limit loses its first two.
  if (intervals.size() > kLeftTreeIntervalLimit) {
    intervals.erase(intervals.begin(), intervals.end() - static_cast<std::ptrdiff_t>(kLeftTreeIntervalLimit));
  }
  // An empty list is stored as a row with an empty value rather than as a deletion; both read back
  // as no intervals.
  if (auto done = replace_marker(db, kLeftTreeMarker, marker_key(conversation_id, generation),
                                 encode_left_tree(intervals));
      !done) {
    core::diag_logf("[mls] could not record leaving {} generation {}: {}", conversation_id, generation,
                    done.error().display());
  }
}

// Ends the intervals that began by `epoch` and leaves later ones alone. At epoch 10, {4, open} and
// {4, 15} become {4, 10}, {4, 7} stays, and so does {12, open}. Taking the maximum with the start
// keeps an end from falling before its own start: {8, 3} becomes {8, 8}.
std::vector<LeftTreeInterval> closed_at(std::vector<LeftTreeInterval> intervals, std::uint64_t epoch) {
  for (LeftTreeInterval& interval : intervals) {
    if (interval.start > epoch) continue;
    interval.end = interval.end ? std::max(interval.start, std::min(*interval.end, epoch)) : epoch;
  }
  return intervals;
}

void close_left_tree(Connection& db, std::string_view conversation_id, std::int64_t generation,
                     std::uint64_t epoch) {
  auto intervals = read_left_tree(db, conversation_id, generation);
  // A failed read also arrives here as an empty list, so returning keeps it from overwriting the
  // stored row.
  if (intervals.empty()) return;
  write_left_tree(db, conversation_id, generation, closed_at(std::move(intervals), epoch));
}

void record_entitlement(Connection& db, std::string_view conversation_id, std::int64_t generation, bool fresh_join,
                        std::optional<std::string_view> device_registered_at,
                        std::optional<std::string_view> member_since) {
  // Nothing is written for a repeated join or when the registration time is unknown. Times that do
  // not parse end the call in the same way below.
  if (!fresh_join || !device_registered_at) return;
  const auto registered = parse_db_timestamp(*device_registered_at);
  if (!registered || !member_since) return;
  const auto member = parse_db_timestamp(*member_since);
  if (!member) return;
  // Only a membership that began after the registration (a start in the same whole second
  // as a whole-second registration is not after it).
  if (member->instant < registered->upper_bound) return;
  // The epoch comes from the join marker, so record_join_marker must have run first; without it no
  // entitlement is written.
  const auto first_join = read_join_marker(db, conversation_id, generation);
  if (!first_join) return;
  // The text is a time, one space and the epoch, so a first join at epoch 7 ends in " 7". The
  // comparison above used the membership's instant, while the stored time is its upper bound.
  const std::string text = fmt::format("{} {}", to_rfc3339(member->upper_bound), *first_join);
  if (auto done = replace_marker(db, kEntitledSinceMarker, marker_key(conversation_id, generation),
                                 crypto::as_bytes(text));
      !done) {
    core::diag_logf("[mls] could not record the entitlement of {} generation {}: {}", conversation_id, generation,
                    done.error().display());
  }
}

// Returns the stored text unparsed; splitting the time from the epoch is left to the caller.
std::optional<std::string> read_entitlement(Connection& db, std::string_view conversation_id,
                                            std::int64_t generation) {
  auto value = read_marker(db, kEntitledSinceMarker, marker_key(conversation_id, generation));
  if (!value) return std::nullopt;
  return std::string(value->begin(), value->end());
}

// Filed under generation 0, as are the matching clear and read, so a conversation has one such row
// at most. The error is returned so that the caller can stop when the record was not made.
core::CoreResult<void> record_unfinished_creation(Connection& db, std::string_view conversation_id,
                                                  std::string_view user_id) {
  auto done = replace_marker(db, kUnfinishedCreationMarker, marker_key(conversation_id, 0), crypto::as_bytes(user_id));
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

void clear_unfinished_creation(Connection& db, std::string_view conversation_id) {
  if (auto done = delete_marker(db, kUnfinishedCreationMarker, marker_key(conversation_id, 0)); !done) {
    core::diag_logf("[mls] could not clear the unfinished creation of {}: {}", conversation_id,
                    done.error().display());
  }
}

std::optional<std::string> read_unfinished_creation(Connection& db, std::string_view conversation_id) {
  auto value = read_marker(db, kUnfinishedCreationMarker, marker_key(conversation_id, 0));
  if (!value) return std::nullopt;
  return std::string(value->begin(), value->end());
}

std::vector<UnfinishedCreation> unfinished_creations(Connection& db) {
  std::vector<UnfinishedCreation> out;
  auto stmt = db.prepare("SELECT key, value FROM mls_kv WHERE scope = ?1 ORDER BY key", {kUnfinishedCreationMarker});
  if (!stmt) return out;
  // A step that fails ends the loop like the end of the rows, so the list may hold only the rows
  // read before it.
  while (stmt->step().value_or(false)) {
    auto key = stmt->bytes(0);
    auto value = stmt->bytes(1);
    // A row with an unreadable column is skipped, and the rows after it are still returned.
    if (!key || !value) continue;
    out.push_back({parse_mls_group_id(std::string(key->begin(), key->end())).conversation_id,
                   std::string(value->begin(), value->end())});
  }
  return out;
}

void record_rebuild_pending(core::db::Connection& db, std::string_view conversation_id, std::int64_t generation,
                            std::uint64_t value) {
  // The same byte order as put_u64_le: 258 is stored as 02 01 and six zeros.
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  const crypto::Bytes key = generation_label(conversation_id, generation);
  // With IGNORE, a value already stored under this key stays, and a later call does not move it.
  auto recorded = db.execute("INSERT OR IGNORE INTO mls_kv (scope, key, value) VALUES (?1, ?2, ?3)",
                             {kRebuildPendingMarker, core::db::Blob{key}, core::db::Blob{bytes}});
  if (!recorded) core::diag_logf("[mls] could not record dropping {}: {}", conversation_id, recorded.error().display());
}


}  // namespace venlox::engine::mls
