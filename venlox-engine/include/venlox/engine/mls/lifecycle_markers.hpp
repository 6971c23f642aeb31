#pragma once
// What the program remembers about each local group beyond the library's state: the epoch
// this device joined at, whether the latest join was its first, whether a join is still
// unconfirmed, whether a rebuild is owed, the epochs during which the device was outside
// the tree, since when the device is entitled to the conversation's messages, and whether
// the group's creation is still unfinished.
//
// Each marker is one mls_kv row: scope the marker's name (TEXT), key the group id of the
// conversation and generation (a BLOB). None of these fails its caller but the record of an
// unfinished creation: writers log a database error, readers take it as absence.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/db/sqlite.hpp"

namespace venlox::engine::mls {

inline constexpr std::string_view kFirstJoinMarker = "venlox_first_join";
inline constexpr std::string_view kFreshJoinMarker = "venlox_fresh_join";
inline constexpr std::string_view kUnconfirmedJoinMarker = "venlox_unconfirmed_join";
inline constexpr std::string_view kRebuildPendingMarker = "venlox_rebuild_pending";
inline constexpr std::string_view kLeftTreeMarker = "venlox_left_tree";
inline constexpr std::string_view kEntitledSinceMarker = "venlox_entitled_since";
inline constexpr std::string_view kUnfinishedCreationMarker = "venlox_unfinished_creation";

inline constexpr std::size_t kLeftTreeIntervalLimit = 32;

// How record_join_marker treats an epoch already kept.
enum class JoinMarkerVerb : std::uint8_t { InsertOrReplace, InsertOrIgnore };

// An interval of epochs spent outside the tree; no end while the device is still outside.
struct LeftTreeInterval {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;
  friend bool operator==(const LeftTreeInterval&, const LeftTreeInterval&) = default;
};

std::optional<std::uint64_t> read_join_marker(core::db::Connection& db, std::string_view conversation_id,
                                              std::int64_t generation);
void record_join_marker(core::db::Connection& db, std::string_view conversation_id, std::int64_t generation,
                        std::uint64_t epoch, JoinMarkerVerb verb);

// Marks the join as the device's first one unless a join epoch is already kept.
void mark_fresh_join(core::db::Connection& db, std::string_view conversation_id, std::int64_t generation);
// True once after mark_fresh_join.
bool take_fresh_join(core::db::Connection& db, std::string_view conversation_id, std::int64_t generation);

bool has_unconfirmed_join(core::db::Connection& db, std::string_view conversation_id, std::int64_t generation);
void clear_unconfirmed_join(core::db::Connection& db, std::string_view conversation_id, std::int64_t generation);

// Consumes the rebuild marker: true when it held an epoch (8 bytes or more).
bool take_rebuild_pending(core::db::Connection& db, std::string_view conversation_id, std::int64_t generation);

std::vector<LeftTreeInterval> read_left_tree(core::db::Connection& db, std::string_view conversation_id,
                                             std::int64_t generation);
// Keeps the newest 32 intervals.
void write_left_tree(core::db::Connection& db, std::string_view conversation_id, std::int64_t generation,
                     std::vector<LeftTreeInterval> intervals);
// Closes the intervals that started at or before `epoch` at `epoch` (never before their start).
void close_left_tree(core::db::Connection& db, std::string_view conversation_id, std::int64_t generation,
                     std::uint64_t epoch);
// The stored form of the intervals and back (an 8-byte value is one open interval).
std::vector<std::uint8_t> encode_left_tree(const std::vector<LeftTreeInterval>& intervals);
std::vector<LeftTreeInterval> decode_left_tree(std::span<const std::uint8_t> value);
// The intervals as close_left_tree leaves them.
std::vector<LeftTreeInterval> closed_at(std::vector<LeftTreeInterval> intervals, std::uint64_t epoch);

// After a fresh, corroborated join: when the user became a member after this device was
// registered, keeps "<membership start's upper bound> <first-join epoch>".
void record_entitlement(core::db::Connection& db, std::string_view conversation_id, std::int64_t generation,
                        bool fresh_join, std::optional<std::string_view> device_registered_at,
                        std::optional<std::string_view> member_since);
// The kept entitlement text, or none.
std::optional<std::string> read_entitlement(core::db::Connection& db, std::string_view conversation_id,
                                            std::int64_t generation);

// A group creation this device started: kept (generation 0, the value the creating user's
// id) from before the new group is sent to the service until its MLS group is made here
// and its GroupInfo published, so that a crash in between is finished or undone later.
struct UnfinishedCreation {
  std::string conversation_id;
  std::string user_id;
  friend bool operator==(const UnfinishedCreation&, const UnfinishedCreation&) = default;
};
// A creation that cannot be recorded must not start: this writer answers its error.
core::CoreResult<void> record_unfinished_creation(core::db::Connection& db, std::string_view conversation_id,
                                                  std::string_view user_id);
void clear_unfinished_creation(core::db::Connection& db, std::string_view conversation_id);
// The creating user of the conversation's unfinished creation, if one is kept.
std::optional<std::string> read_unfinished_creation(core::db::Connection& db, std::string_view conversation_id);
// Every kept one, in group-id order.
std::vector<UnfinishedCreation> unfinished_creations(core::db::Connection& db);

// Records that the group of (conversation, generation) is to be rebuilt, keeping a marker
// already there; a failure is logged.
void record_rebuild_pending(core::db::Connection& db, std::string_view conversation_id, std::int64_t generation,
                            std::uint64_t value);

}  // namespace venlox::engine::mls
