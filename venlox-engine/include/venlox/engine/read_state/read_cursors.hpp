#pragma once
// Where the user has read up to, per conversation: a position (sent_at, message id) in the
// order the message lists show, compared byte by byte like SQLite's row values. A position
// only moves forward, so positions from the user's other devices merge as a plain maximum.
// Unread counts are kept per conversation by the database's own triggers (see
// venlox/core/db/unread_counters.hpp), so a count is a small read; the one statement that
// derives them from the stored messages rebuilds the counters when they are in doubt.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/db/reading_connection.hpp"
#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::read_state {

struct ReadCursor {
  std::string conversation_id;
  std::string last_read_at;
  std::string last_read_message_id;
  friend bool operator==(const ReadCursor&, const ReadCursor&) = default;
};
const api::WireRecord<ReadCursor>& wire_record(std::type_identity<ReadCursor>);

struct ReadPosition {
  std::string sent_at;
  std::string message_id;
  friend bool operator==(const ReadPosition&, const ReadPosition&) = default;
};
// Whether `a` is after `b`: the greater time text, or equal texts and the greater id.
bool position_after(const ReadPosition& a, const ReadPosition& b);

// True when the row was written (no position yet, or this one is after it). Errors
// "read cursor lookup: <db error>", "advance read cursor: <db error>".
core::CoreResult<bool> advance_read_cursor(core::db::Connection& db, std::string_view conversation_id,
                                           std::string_view last_read_at, std::string_view last_read_message_id);
// Every cursor by conversation id. Errors "prepare cursors: ...", "row: ...".
core::CoreResult<std::vector<ReadCursor>> list_read_cursors(core::db::Connection& db);

// A message whose sender dated it further ahead of this clock is not taken as the newest
// when marking a conversation read: the cursor never moves backwards, so a far-future date
// taken once would hide every later message from the unread counts on every device.
inline constexpr std::chrono::minutes kFutureSentAtAllowance{10};

// Moves the cursor to the newest undeleted message from someone else dated at most
// kFutureSentAtAllowance after `now_rfc3339` (plus that allowance, written the same way);
// the new position when it moved. Error "newest message lookup: <db error>".
core::CoreResult<std::optional<ReadPosition>> advance_read_to_newest(core::db::Connection& db,
                                                                     std::string_view conversation_id,
                                                                     std::string_view user_id,
                                                                     std::string_view latest_sent_at);

struct UnreadCount {
  std::string conversation_id;
  std::int64_t count = 0;
  friend bool operator==(const UnreadCount&, const UnreadCount&) = default;
};
// Conversations with at least one unread message, by id: messages of others after the
// cursor (all of them without one), neither deleted nor forwarded in from outside. Read
// from the kept counters; while they are not kept for `user_id` (none yet, or kept for
// another user) the counts are derived, and while a build is part-way the conversations it
// has not reached yet are. Errors "prepare unread: ...", "row: ...".
core::CoreResult<std::vector<UnreadCount>> unread_counts(core::db::Connection& db, std::string_view user_id);
// The same counts derived by one statement over every message: what the counters must equal.
core::CoreResult<std::vector<UnreadCount>> derive_unread_counts(core::db::Connection& db, std::string_view user_id);
// Counts every conversation afresh for `user_id` and keeps the counters for that user from
// now on, all at once. Error "rebuild unread counters: <db error>".
// The same in steps: the start keeps the counters for `user_id` with none counted yet, and
// each step counts the next `conversations` conversations in id order (each step one
// savepoint); a step answers true once the build is over (or none runs). Between steps the
// triggers keep what was counted and the counts of the rest are derived.
core::CoreResult<void> start_unread_counter_build(core::db::Connection& db, std::string_view user_id);
core::CoreResult<bool> build_unread_counters_step(core::db::Connection& db, std::string_view user_id,
                                                  std::int64_t conversations);
core::CoreResult<void> rebuild_unread_counters(core::db::Connection& db, std::string_view user_id);
// The user the counters are kept for; none while they are not kept.
core::CoreResult<std::optional<std::string>> unread_counter_owner(core::db::Connection& db);
// The upkeep after an unlock: counters not kept for the account's user, or left part-way,
// are built in steps that free the database between them; counters not yet checked by this
// build (the triggers of an older build may have kept them) are compared with the derived
// counts and rebuilt when they differ. The comparison reads every message: on `reader` when
// given, the database free for every command meanwhile, else under the slot's lock. Logs,
// never fails.
void spawn_unread_counter_upkeep(std::shared_ptr<core::AppState> state, std::string user_id,
                                 std::optional<core::db::ReadingConnection> reader = std::nullopt);

// The commands' bodies. No open database: not_signed_in. Marking read schedules the push of
// the cursors to the user's other devices when the cursor moved.
core::asio::awaitable<core::CoreResult<bool>> mark_conversation_read(std::shared_ptr<core::AppState> state,
                                                                     std::string conversation_id, std::string user_id);
core::asio::awaitable<core::CoreResult<std::vector<UnreadCount>>> get_unread_counts(
    std::shared_ptr<core::AppState> state, std::string user_id);

}  // namespace venlox::engine::read_state
