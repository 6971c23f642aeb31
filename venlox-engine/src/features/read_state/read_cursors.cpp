/*
 * Keeps the read position and unread count of conversations in the local database.
 * mark_conversation_read moves the position to the newest message from others and, if it moved,
 * schedules the cursor push and the notification dismissal. Unread counts come from the kept
 * unread_counter rows or are derived from the messages; unread_counts chooses by the owner row and
 * by how far a build has come. The background upkeep builds the counters in small steps, or
 * compares them with the derived counts once for a given build id. The functions taking a
 * Connection do no locking of their own; the coroutines take the database mutex around them.
 */
#include "venlox/engine/read_state/read_cursors.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "venlox/core/db/reading_connection.hpp"
#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/db/schema.hpp"
#include "venlox/core/db/search_index.hpp"
#include "venlox/core/diag.hpp"

#include "venlox/engine/mls/db_timestamp.hpp"
#include "venlox/engine/read_state/read_cursor_sync.hpp"
#include "venlox/engine/safety/push_dismissal.hpp"
#include "venlox/engine/stores/message_store/unread_rows.hpp"

namespace venlox::engine::read_state {

namespace {

using core::CoreError;
using core::CoreResult;

CoreError with_context(std::string_view context, const CoreError& error) {
  return CoreError::message(fmt::format("{}{}", context, error.display()));
}

constexpr api::WireField<ReadCursor> kCursorFields[] = {
    api::field<&ReadCursor::conversation_id>("conversation_id"),
    api::field<&ReadCursor::last_read_at>("last_read_at"),
    api::field<&ReadCursor::last_read_message_id>("last_read_message_id")};
constexpr api::WireRecord<ReadCursor> kCursor{"struct ReadCursor", kCursorFields, api::WireForms::object_or_array};

}  // namespace

const api::WireRecord<ReadCursor>& wire_record(std::type_identity<ReadCursor>) { return kCursor; }

// Strict order: equal positions give false in both directions. The message id only breaks a tie in
// time, and it does so as text, so at the same sent_at "m2" comes after "m10". Times are compared
// as text too, which matches time order only while they share one format.
bool position_after(const ReadPosition& a, const ReadPosition& b) {
  // std::string compares as unsigned bytes, the shorter of two prefixes first: SQLite's
  // binary collation.
  if (a.sent_at != b.sent_at) return a.sent_at > b.sent_at;
  return a.message_id > b.message_id;
}

// Returns true when the position was written and false when the stored one is the same or later,
// in which case nothing is written, updated_at included. This makes it harmless to apply the same
// cursor again or to apply cursors out of order.
CoreResult<bool> advance_read_cursor(core::db::Connection& db, std::string_view conversation_id,
                                     std::string_view last_read_at, std::string_view last_read_message_id) {
  auto statement =
      db.prepare("SELECT last_read_at, last_read_message_id FROM read_cursor WHERE conversation_id = ?1", {conversation_id});
  if (!statement) return std::unexpected(with_context("read cursor lookup: ", statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(with_context("read cursor lookup: ", row.error()));
  // With no stored row there is nothing to compare, so any position is taken as the first one.
  if (*row) {
    auto at = statement->text(0);
    auto id = statement->text(1);
    if (!at) return std::unexpected(with_context("read cursor lookup: ", at.error()));
    if (!id) return std::unexpected(with_context("read cursor lookup: ", id.error()));
    const ReadPosition stored{std::move(*at), std::move(*id)};
    const ReadPosition wanted{std::string(last_read_at), std::string(last_read_message_id)};
    if (!position_after(wanted, stored)) return false;
  }
  // One statement serves both the first position and a later one; `excluded` names the row that
  // the insert proposed.
  auto written = db.execute(
      "INSERT INTO read_cursor (conversation_id, last_read_at, last_read_message_id, updated_at) "
      "VALUES (?1, ?2, ?3, datetime('now')) ON CONFLICT(conversation_id) DO UPDATE SET "
      "last_read_at = excluded.last_read_at, last_read_message_id = excluded.last_read_message_id, "
      "updated_at = excluded.updated_at",
      {conversation_id, last_read_at, last_read_message_id});
  if (!written) return std::unexpected(with_context("advance read cursor: ", written.error()));
  return true;
}

CoreResult<std::vector<ReadCursor>> list_read_cursors(core::db::Connection& db) {
  auto statement =
      db.prepare("SELECT conversation_id, last_read_at, last_read_message_id FROM read_cursor ORDER BY conversation_id");
  if (!statement) return std::unexpected(with_context("prepare cursors: ", statement.error()));
  std::vector<ReadCursor> out;
  while (true) {
    // A step has three outcomes: an error, a row, or the end of the rows, where the list gathered
    // so far is returned.
    auto row = statement->step();
    if (!row) return std::unexpected(with_context("row: ", row.error()));
    if (!*row) return out;
    ReadCursor cursor;
    // The numbers are column positions in the SELECT above, so a change to its column list must be
    // matched here.
    for (auto [column, target] : {std::pair{0, &cursor.conversation_id}, std::pair{1, &cursor.last_read_at},
                                  std::pair{2, &cursor.last_read_message_id}}) {
      auto text = statement->text(column);
      if (!text) return std::unexpected(with_context("row: ", text.error()));
      *target = std::move(*text);
    }
    out.push_back(std::move(cursor));
  }
}

// Returns the new position only if the cursor moved. The empty optional covers two cases: no
// message from others was found, or the cursor already stood at that message or beyond.
CoreResult<std::optional<ReadPosition>> advance_read_to_newest(core::db::Connection& db,
                                                               std::string_view conversation_id,
                                                               std::string_view user_id,
                                                               std::string_view latest_sent_at) {
  std::optional<ReadPosition> newest;
  {
    auto found = message_store::newest_from_others(db, conversation_id, user_id, latest_sent_at);
    if (!found) return std::unexpected(with_context("newest message lookup: ", found.error()));
    if (!*found) return std::optional<ReadPosition>{};
    newest = ReadPosition{std::move((*found)->sent_at), std::move((*found)->id)};
  }
  auto moved = advance_read_cursor(db, conversation_id, newest->sent_at, newest->message_id);
  if (!moved) return std::unexpected(std::move(moved.error()));
  if (!*moved) return std::optional<ReadPosition>{};
  return newest;
}

namespace {

// Runs `sql` (bound to `params`) and reads (conversation id, count) rows.
CoreResult<std::vector<UnreadCount>> read_counts(core::db::Connection& db, std::string_view sql,
                                                 std::initializer_list<core::db::SqlValue> params) {
  // Preparing and binding are one step of the connection's statement cache; a failure of
  // either reads "prepare unread: ".
  auto statement = db.prepare(sql, params);
  if (!statement) return std::unexpected(with_context("prepare unread: ", statement.error()));
  std::vector<UnreadCount> out;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(with_context("row: ", row.error()));
    if (!*row) return out;
    auto id = statement->text(0);
    auto n = statement->integer(1);
    if (!id) return std::unexpected(with_context("row: ", id.error()));
    if (!n) return std::unexpected(with_context("row: ", n.error()));
    out.push_back(UnreadCount{std::move(*id), *n});
  }
}

// Zero counters are left out and the rows come in id order. Both matter to
// counters_match_messages, which compares this list with the derived one element by element.
constexpr std::string_view kKeptCountsSql =
    "SELECT conversation_id, count FROM unread_counter WHERE count > 0 ORDER BY conversation_id";
constexpr std::string_view kKeptThroughSql =
    "SELECT conversation_id, count FROM unread_counter WHERE count > 0 AND conversation_id <= ?1 ORDER BY "
    "conversation_id";

// The build whose comparison of the counters with the derived counts found them right.
constexpr std::string_view kUnreadCheckedBuildKey = "unread_checked_build";

}  // namespace

CoreResult<std::vector<UnreadCount>> derive_unread_counts(core::db::Connection& db, std::string_view user_id) {
  return read_counts(db, message_store::unread_counts_statement(message_store::UnreadSpan::every_conversation), {user_id});
}

// No owner row reads as an empty optional, which the callers treat as counters that are not kept
// for anyone.
CoreResult<std::optional<std::string>> unread_counter_owner(core::db::Connection& db) {
  return db.query_optional_text("SELECT user_id FROM unread_owner WHERE id = 1");
}

namespace {

// While the counters are being built: the last conversation (in id order) counted so far, ""
// before the first. The counters of conversations up to it are kept by the triggers from
// then on; those after it are derived until the build reaches them.
constexpr std::string_view kUnreadBuiltThroughKey = "unread_built_through";

// Three states must be kept apart: no value means that no build is under way, "" means one has
// started and counted nothing, and an id means that conversations up to and including it are
// counted.
CoreResult<std::optional<std::string>> built_through(core::db::Connection& db) {
  return core::db::kv_get(db, kUnreadBuiltThroughKey);
}

}  // namespace

// The owner, the cleared table and the mark change within one savepoint. Without that, a failure
// in between could leave the new owner beside counters of the previous one and no mark to show
// that they are incomplete. The lambda gathers the early returns so that the error prefix is added
// in one place.
CoreResult<void> start_unread_counter_build(core::db::Connection& db, std::string_view user_id) {
  auto start = [&]() -> CoreResult<void> {
    auto savepoint = core::db::Savepoint::begin(db, "unread_build_start");
    if (!savepoint) return std::unexpected(savepoint.error());
    // The owner first, so every write from here on adjusts the counters; the rows of a
    // conversation are counted afresh when the build reaches it, whatever they hold then.
    if (auto r = db.execute("INSERT OR REPLACE INTO unread_owner (id, user_id) VALUES (1, ?1)", {user_id}); !r)
      return std::unexpected(r.error());
    if (auto r = db.execute("DELETE FROM unread_counter"); !r) return std::unexpected(r.error());
    // The empty mark sorts before any non-empty id, so the first step begins at the first
    // conversation.
    if (auto r = core::db::kv_put(db, kUnreadBuiltThroughKey, ""); !r) return std::unexpected(r.error());
    return savepoint->commit();
  };
  if (auto r = start(); !r) return std::unexpected(with_context("rebuild unread counters: ", r.error()));
  return {};
}

// Counts the next batch and returns false, or returns true when nothing is left or no build is
// under way. With ids c1, c2, c3 and a batch of 2, the first step counts c1 and c2 and sets the
// mark to c2, the second counts c3, and the third finds no more ids, deletes the mark and returns
// true.
CoreResult<bool> build_unread_counters_step(core::db::Connection& db, std::string_view user_id,
                                            std::int64_t conversations) {
  auto step = [&]() -> CoreResult<bool> {
    auto through = built_through(db);
    if (!through) return std::unexpected(through.error());
    if (!*through) return true;
    // The batch is at least 1, because an empty list is taken below as the end of the build; a
    // limit of 0 could end it with conversations still uncounted.
    auto next = message_store::conversations_after(db, **through, std::max<std::int64_t>(conversations, 1));
    if (!next) return std::unexpected(next.error());
    auto savepoint = core::db::Savepoint::begin(db, "unread_build_step");
    if (!savepoint) return std::unexpected(savepoint.error());
    if (next->empty()) {
      if (auto r = db.execute("DELETE FROM kv WHERE key = ?1", {kUnreadBuiltThroughKey}); !r)
        return std::unexpected(r.error());
      if (auto r = savepoint->commit(); !r) return std::unexpected(r.error());
      return true;
    }
    const std::string& last = next->back();
    // The owner is set from the start, so the triggers may already have made counter rows beyond
    // the mark. They are removed over the same range that is filled next: after the old mark, up
    // to and including `last`.
    if (auto r = db.execute("DELETE FROM unread_counter WHERE conversation_id > ?1 AND conversation_id <= ?2",
                            {std::string_view(**through), std::string_view(last)});
        !r)
      return std::unexpected(r.error());
    if (auto r = message_store::fill_unread_counters(db, user_id, **through, last); !r)
      return std::unexpected(r.error());
    // The mark moves in the same savepoint as the counters it covers. If it were saved apart from
    // them, a failure between the two could make unread_counts trust a range that was not filled.
    if (auto r = core::db::kv_put(db, kUnreadBuiltThroughKey, last); !r) return std::unexpected(r.error());
    if (auto r = savepoint->commit(); !r) return std::unexpected(r.error());
    return false;
  };
  auto done = step();
  if (!done) return std::unexpected(with_context("rebuild unread counters: ", done.error()));
  return *done;
}

// Builds everything in one go on the caller's turn. The limit lets a single step take all
// conversations; the following step finds none left, removes the mark and ends the loop.
CoreResult<void> rebuild_unread_counters(core::db::Connection& db, std::string_view user_id) {
  if (auto r = start_unread_counter_build(db, user_id); !r) return r;
  while (true) {
    auto done = build_unread_counters_step(db, user_id, std::numeric_limits<std::int64_t>::max());
    if (!done) return std::unexpected(done.error());
    if (*done) return {};
  }
}

// The owner, the mark and the counts are read by separate statements, so the caller must keep the
// database to itself for the whole call if they are to agree.
CoreResult<std::vector<UnreadCount>> unread_counts(core::db::Connection& db, std::string_view user_id) {
  auto owner = unread_counter_owner(db);
  if (!owner) return std::unexpected(with_context("prepare unread: ", owner.error()));
  // Counters not kept yet are built by the upkeep in the background; until then the counts
  // are derived, and for anyone but the account's own user they always are.
  if (!*owner || **owner != user_id) return derive_unread_counts(db, user_id);
  auto through = built_through(db);
  if (!through) return std::unexpected(with_context("prepare unread: ", through.error()));
  if (!*through) return read_counts(db, kKeptCountsSql, {});
  // Part-way through the build: the kept counters up to where it is, derived counts after.
  auto kept = read_counts(db, kKeptThroughSql, {std::string_view(**through)});
  if (!kept) return kept;
  // The two ranges meet at the mark without overlapping, so no conversation is listed twice. With
  // the mark at c5, the counts of c2 and c5 come from the counters and that of c7 is derived.
  auto rest = read_counts(db, message_store::unread_counts_statement(message_store::UnreadSpan::after),
                          {user_id, std::string_view(**through)});
  if (!rest) return rest;
  for (auto& count : *rest) kept->push_back(std::move(count));
  return kept;
}

namespace {

// How many conversations one step of the background build counts before it lets other work
// at the database again.
constexpr std::int64_t kBuildStepConversations = 8;

enum class UpkeepNeed { none, check, build };

// Whether the counters must be built (not kept for `user_id`, or a build left part-way) or
// compared with the derived counts (not yet checked by this build); reads no messages.
CoreResult<UpkeepNeed> unread_upkeep_need(core::db::Connection& db, std::string_view user_id,
                                          const std::string& build_id) {
  auto owner = unread_counter_owner(db);
  if (!owner) return std::unexpected(owner.error());
  // Comparing as optionals makes a missing owner and a different owner give the same answer:
  // build.
  if (*owner != std::optional<std::string>(std::string(user_id))) return UpkeepNeed::build;
  auto through = built_through(db);
  if (!through) return std::unexpected(through.error());
  // This test has to come before the check key: a half-built table is incomplete whatever an
  // earlier check recorded.
  if (*through) return UpkeepNeed::build;
  auto checked = core::db::kv_get(db, kUnreadCheckedBuildKey);
  if (!checked) return std::unexpected(checked.error());
  // A missing key or one from another build id asks for a check, so the full comparison runs again
  // after the build id changes.
  if (*checked == std::optional<std::string>(build_id)) return UpkeepNeed::none;
  return UpkeepNeed::check;
}

// Whether the kept counters equal the counts derived from every message, both read in the
// one state the connection reads.
CoreResult<bool> counters_match_messages(core::db::Connection& db, std::string_view user_id) {
  auto kept = read_counts(db, kKeptCountsSql, {});
  if (!kept) return std::unexpected(kept.error());
  auto derived = derive_unread_counts(db, user_id);
  if (!derived) return std::unexpected(derived.error());
  return *kept == *derived;
}

// The upkeep's work; what it did, for the log. The comparison reads every message, on the
// reader when there is one; writes made meanwhile pass through the triggers it vouches for,
// so counters found equal are still right when the check is recorded.
core::asio::awaitable<CoreResult<std::string_view>> run_unread_upkeep(
    std::shared_ptr<core::AppState> state, std::string user_id, std::optional<core::db::ReadingConnection> reader) {
  auto& slot = *state->db();
  const std::string build_id = core::db::search_build_id();
  UpkeepNeed need = UpkeepNeed::none;
  std::string database;
  {
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::string_view("left (no database)");
    auto needed = unread_upkeep_need(*slot.connection, user_id, build_id);
    if (!needed) co_return std::unexpected(needed.error());
    need = *needed;
    if (need == UpkeepNeed::none) co_return std::string_view("kept");
    // The mutex is released between the blocks below, and the connection may be closed or another
    // database opened meanwhile. The file noted here lets the later blocks notice that and stop,
    // so that a result for one database is not recorded in another.
    database = core::db::database_file(*slot.connection);
  }
  if (need == UpkeepNeed::check) {
    auto compare = [user_id](core::db::Connection& db) { return counters_match_messages(db, user_id); };
    auto compare_call = core::db::read_committed_state(slot, reader ? &*reader : nullptr, std::move(compare));
    auto match = co_await std::move(compare_call);
    // The reader is let go as soon as the comparison is done, before a possible rebuild, which
    // works on the slot's own connection.
    reader.reset();
    if (!match) co_return std::unexpected(match.error());
    // Counters that differ do not return here; they go on to the rebuild below with `need` still
    // at check.
    if (*match) {
      auto turn = co_await slot.mutex.lock();
      if (!slot.connection || core::db::database_file(*slot.connection) != database)
        co_return std::string_view("left (no database)");
      if (auto r = core::db::kv_put(*slot.connection, kUnreadCheckedBuildKey, build_id); !r)
        co_return std::unexpected(r.error());
      co_return std::string_view("checked");
    }
  }
  bool resumed = false;
  {
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection || core::db::database_file(*slot.connection) != database)
      co_return std::string_view("left (no database)");
    auto& db = *slot.connection;
    auto owner = unread_counter_owner(db);
    auto through = built_through(db);
    if (!owner) co_return std::unexpected(owner.error());
    if (!through) co_return std::unexpected(through.error());
    // A build is resumed only if it was started for this user and its mark is still there; then
    // the counters up to the mark are kept. In all other cases, counters found wrong included, the
    // build starts again from nothing.
    resumed = *owner == std::optional<std::string>(user_id) && through->has_value();
    if (!resumed) {
      if (auto r = start_unread_counter_build(db, user_id); !r) co_return std::unexpected(r.error());
    }
  }
  // Step by step, the database free for the list, the ingest and the commands in between;
  // whatever they write meanwhile is counted by the triggers or by the step that reaches it.
  while (true) {
    // The turn lasts for one pass of the loop only, which is what lets waiting work at the
    // database between two steps.
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::string_view("left part-way (the database closed)");
    auto done = build_unread_counters_step(*slot.connection, user_id, kBuildStepConversations);
    if (!done) co_return std::unexpected(done.error());
    if (*done) {
      // Counters just built from the messages are recorded as checked, so the next upkeep with the
      // same build id reports "kept" without comparing. It is written in the same turn as the
      // final step.
      if (auto r = core::db::kv_put(*slot.connection, kUnreadCheckedBuildKey, build_id); !r)
        co_return std::unexpected(r.error());
      break;
    }
  }
  if (need == UpkeepNeed::check) co_return std::string_view("rebuilt (they differed)");
  co_return std::string_view(resumed ? "rebuilt (resumed)" : "rebuilt");
}

}  // namespace

void spawn_unread_counter_upkeep(std::shared_ptr<core::AppState> state, std::string user_id,
                                 std::optional<core::db::ReadingConnection> reader) {
  // The lambda is mutable because the reader is moved out of its capture into the upkeep.
  state->spawn([state, user_id = std::move(user_id), reader = std::move(reader)]() mutable -> core::asio::awaitable<void> {
    // A steady clock keeps the logged duration right when the system time is changed during the
    // upkeep.
    const auto started = std::chrono::steady_clock::now();
    auto upkeep = run_unread_upkeep(state, user_id, std::move(reader));
    auto outcome = co_await std::move(upkeep);
    if (!outcome) {
      core::diag_log("[unread] counter upkeep failed (non-fatal; counts are derived until a later upkeep builds them): " +
                     outcome.error().display());
      co_return;
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    core::diag_logf("[unread] counters {} in {} ms", *outcome, ms);
  });
}

// Returns true only if the cursor moved, so marking an already read conversation again gives false
// and schedules neither a push nor a dismissal.
core::asio::awaitable<CoreResult<bool>> mark_conversation_read(std::shared_ptr<core::AppState> state,
                                                               std::string conversation_id, std::string user_id) {
  std::optional<ReadPosition> moved;
  {
    auto& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
    // The limit is the present time plus kFutureSentAtAllowance. It matters because the cursor
    // only goes forward: once placed at a far later sent_at, it would refuse the positions of
    // ordinary messages that arrive afterwards.
    const std::string latest =
        mls::to_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
                        kFutureSentAtAllowance);
    auto advanced = advance_read_to_newest(*slot.connection, conversation_id, user_id, latest);
    if (!advanced) co_return std::unexpected(std::move(advanced.error()));
    moved = std::move(*advanced);
  }
  // The block above has ended, so the database is free again before the follow-up work is
  // scheduled.
  if (!moved) co_return false;
  schedule_read_cursor_push(state, user_id);
  // The user's phones withdraw this conversation's notifications.
  safety::schedule_read_dismissal(state, user_id, conversation_id,
                                  safety::ReadThrough{.sent_at = moved->sent_at, .message_id = moved->message_id});
  co_return true;
}

core::asio::awaitable<CoreResult<std::vector<UnreadCount>>> get_unread_counts(std::shared_ptr<core::AppState> state,
                                                                              std::string user_id) {
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
  // The counts are worked out before `turn` is released, which gives unread_counts the undisturbed
  // database it needs.
  co_return unread_counts(*slot.connection, user_id);
}

}  // namespace venlox::engine::read_state
