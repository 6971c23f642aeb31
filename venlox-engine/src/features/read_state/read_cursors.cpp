#include "venlox/engine/read_state/read_cursors.hpp"

#include <chrono>

#include <fmt/format.h>

#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/db/schema.hpp"
#include "venlox/core/db/search_index.hpp"
#include "venlox/core/diag.hpp"

#include "venlox/engine/mls/db_timestamp.hpp"
#include "venlox/engine/read_state/read_cursor_sync.hpp"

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

// The conversations walk up the (conversation_id, ...) index one probe at a time, and each
// count reads only the index entries after the cursor: no grouping scan of every message.
constexpr std::string_view kUnreadCountsSql = R"(WITH RECURSIVE convs(id) AS (
  SELECT (SELECT MIN(conversation_id) FROM message)
  UNION ALL
  SELECT (SELECT MIN(conversation_id) FROM message WHERE conversation_id > convs.id)
  FROM convs WHERE convs.id IS NOT NULL
)
SELECT convs.id,
  CASE WHEN c.conversation_id IS NULL THEN
    (SELECT COUNT(*) FROM message m WHERE m.conversation_id = convs.id
       AND m.sender_id != ?1 AND m.deleted_at IS NULL AND m.origin_source_id IS NULL)
  ELSE
    (SELECT COUNT(*) FROM message m WHERE m.conversation_id = convs.id
       AND (m.sent_at, m.id) > (c.last_read_at, c.last_read_message_id)
       AND m.sender_id != ?1 AND m.deleted_at IS NULL AND m.origin_source_id IS NULL)
  END AS n
FROM convs LEFT JOIN read_cursor c ON c.conversation_id = convs.id
WHERE convs.id IS NOT NULL AND n > 0
ORDER BY convs.id)";

void schedule_dismissal_elsewhere(const std::shared_ptr<core::AppState>&, const std::string&, const std::string&,
                                  const ReadPosition&) {
  // Dismissing this conversation's notifications on the user's other devices belongs to
  // the safety and push subsystem, not in this build yet; nothing is queued until it is.
}

}  // namespace

const api::WireRecord<ReadCursor>& wire_record(std::type_identity<ReadCursor>) { return kCursor; }

bool position_after(const ReadPosition& a, const ReadPosition& b) {
  // std::string compares as unsigned bytes, the shorter of two prefixes first: SQLite's
  // binary collation.
  if (a.sent_at != b.sent_at) return a.sent_at > b.sent_at;
  return a.message_id > b.message_id;
}

CoreResult<bool> advance_read_cursor(core::db::Connection& db, std::string_view conversation_id,
                                     std::string_view last_read_at, std::string_view last_read_message_id) {
  auto statement =
      db.prepare("SELECT last_read_at, last_read_message_id FROM read_cursor WHERE conversation_id = ?1", {conversation_id});
  if (!statement) return std::unexpected(with_context("read cursor lookup: ", statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(with_context("read cursor lookup: ", row.error()));
  if (*row) {
    auto at = statement->text(0);
    auto id = statement->text(1);
    if (!at) return std::unexpected(with_context("read cursor lookup: ", at.error()));
    if (!id) return std::unexpected(with_context("read cursor lookup: ", id.error()));
    const ReadPosition stored{std::move(*at), std::move(*id)};
    const ReadPosition wanted{std::string(last_read_at), std::string(last_read_message_id)};
    if (!position_after(wanted, stored)) return false;
  }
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
    auto row = statement->step();
    if (!row) return std::unexpected(with_context("row: ", row.error()));
    if (!*row) return out;
    ReadCursor cursor;
    for (auto [column, target] : {std::pair{0, &cursor.conversation_id}, std::pair{1, &cursor.last_read_at},
                                  std::pair{2, &cursor.last_read_message_id}}) {
      auto text = statement->text(column);
      if (!text) return std::unexpected(with_context("row: ", text.error()));
      *target = std::move(*text);
    }
    out.push_back(std::move(cursor));
  }
}

CoreResult<std::optional<ReadPosition>> advance_read_to_newest(core::db::Connection& db,
                                                               std::string_view conversation_id,
                                                               std::string_view user_id,
                                                               std::string_view latest_sent_at) {
  std::optional<ReadPosition> newest;
  {
    auto statement = db.prepare(
        "SELECT sent_at, id FROM message WHERE conversation_id = ?1 AND sender_id != ?2 AND deleted_at IS NULL "
        "AND sent_at <= ?3 ORDER BY sent_at DESC, id DESC LIMIT 1",
        {conversation_id, user_id, latest_sent_at});
    if (!statement) return std::unexpected(with_context("newest message lookup: ", statement.error()));
    auto row = statement->step();
    if (!row) return std::unexpected(with_context("newest message lookup: ", row.error()));
    if (!*row) return std::optional<ReadPosition>{};
    auto at = statement->text(0);
    auto id = statement->text(1);
    if (!at) return std::unexpected(with_context("newest message lookup: ", at.error()));
    if (!id) return std::unexpected(with_context("newest message lookup: ", id.error()));
    newest = ReadPosition{std::move(*at), std::move(*id)};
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

constexpr std::string_view kKeptCountsSql =
    "SELECT conversation_id, count FROM unread_counter WHERE count > 0 ORDER BY conversation_id";

// The build whose comparison of the counters with the derived counts found them right.
constexpr std::string_view kUnreadCheckedBuildKey = "unread_checked_build";

}  // namespace

CoreResult<std::vector<UnreadCount>> derive_unread_counts(core::db::Connection& db, std::string_view user_id) {
  return read_counts(db, kUnreadCountsSql, {user_id});
}

CoreResult<std::optional<std::string>> unread_counter_owner(core::db::Connection& db) {
  return db.query_optional_text("SELECT user_id FROM unread_owner WHERE id = 1");
}

CoreResult<void> rebuild_unread_counters(core::db::Connection& db, std::string_view user_id) {
  auto rebuild = [&]() -> CoreResult<void> {
    auto savepoint = core::db::Savepoint::begin(db, "unread_rebuild");
    if (!savepoint) return std::unexpected(savepoint.error());
    // The owner first: the derived rows below are then the counters' starting point, and
    // every later write in this savepoint or after it adjusts them.
    if (auto r = db.execute("INSERT OR REPLACE INTO unread_owner (id, user_id) VALUES (1, ?1)", {user_id}); !r)
      return std::unexpected(r.error());
    if (auto r = db.execute("DELETE FROM unread_counter"); !r) return std::unexpected(r.error());
    const std::string fill = fmt::format("INSERT INTO unread_counter (conversation_id, count) {}", kUnreadCountsSql);
    if (auto r = db.execute(fill, {user_id}); !r) return std::unexpected(r.error());
    return savepoint->commit();
  };
  if (auto r = rebuild(); !r) return std::unexpected(with_context("rebuild unread counters: ", r.error()));
  return {};
}

CoreResult<std::vector<UnreadCount>> unread_counts(core::db::Connection& db, std::string_view user_id) {
  auto owner = unread_counter_owner(db);
  if (!owner) return std::unexpected(with_context("prepare unread: ", owner.error()));
  if (!*owner) {
    if (auto rebuilt = rebuild_unread_counters(db, user_id); !rebuilt) return std::unexpected(rebuilt.error());
  } else if (**owner != user_id) {
    // Counters are kept for the account's own user; anyone else's counts are derived.
    return derive_unread_counts(db, user_id);
  }
  return read_counts(db, kKeptCountsSql, {});
}

namespace {

// Rebuilds the counters unless they are kept for `user_id` and this build already found
// them equal to the derived counts; what it did, for the log.
CoreResult<std::string_view> check_unread_counters(core::db::Connection& db, std::string_view user_id,
                                                   const std::string& build_id) {
  auto owner = unread_counter_owner(db);
  if (!owner) return std::unexpected(owner.error());
  if (*owner == std::optional<std::string>(std::string(user_id))) {
    auto checked = core::db::kv_get(db, kUnreadCheckedBuildKey);
    if (!checked) return std::unexpected(checked.error());
    if (*checked == std::optional<std::string>(build_id)) return std::string_view("kept");
    auto kept = read_counts(db, kKeptCountsSql, {});
    if (!kept) return std::unexpected(kept.error());
    auto derived = derive_unread_counts(db, user_id);
    if (!derived) return std::unexpected(derived.error());
    if (*kept == *derived) {
      if (auto r = core::db::kv_put(db, kUnreadCheckedBuildKey, build_id); !r) return std::unexpected(r.error());
      return std::string_view("checked");
    }
  }
  if (auto r = rebuild_unread_counters(db, user_id); !r) return std::unexpected(r.error());
  if (auto r = core::db::kv_put(db, kUnreadCheckedBuildKey, build_id); !r) return std::unexpected(r.error());
  return std::string_view(*owner ? "rebuilt (they differed)" : "rebuilt");
}

}  // namespace

void spawn_unread_counter_upkeep(std::shared_ptr<core::AppState> state, std::string user_id) {
  state->spawn([state, user_id = std::move(user_id)]() -> core::asio::awaitable<void> {
    auto& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return;
    const auto started = std::chrono::steady_clock::now();
    auto outcome = check_unread_counters(*slot.connection, user_id, core::db::search_build_id());
    if (!outcome) {
      core::diag_log("[unread] counter upkeep failed (non-fatal; counts rebuild on their next read): " +
                     outcome.error().display());
      co_return;
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    core::diag_logf("[unread] counters {} in {} ms", *outcome, ms);
  });
}

core::asio::awaitable<CoreResult<bool>> mark_conversation_read(std::shared_ptr<core::AppState> state,
                                                               std::string conversation_id, std::string user_id) {
  std::optional<ReadPosition> moved;
  {
    auto& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
    const std::string latest =
        mls::to_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
                        kFutureSentAtAllowance);
    auto advanced = advance_read_to_newest(*slot.connection, conversation_id, user_id, latest);
    if (!advanced) co_return std::unexpected(std::move(advanced.error()));
    moved = std::move(*advanced);
  }
  if (!moved) co_return false;
  schedule_read_cursor_push(state, user_id);
  schedule_dismissal_elsewhere(state, user_id, conversation_id, *moved);
  co_return true;
}

core::asio::awaitable<CoreResult<std::vector<UnreadCount>>> get_unread_counts(std::shared_ptr<core::AppState> state,
                                                                              std::string user_id) {
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
  co_return unread_counts(*slot.connection, user_id);
}

}  // namespace venlox::engine::read_state
