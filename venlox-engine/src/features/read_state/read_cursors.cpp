#include "venlox/engine/read_state/read_cursors.hpp"

#include <fmt/format.h>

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

CoreResult<std::vector<UnreadCount>> unread_counts(core::db::Connection& db, std::string_view user_id) {
  // Preparing and binding are one step of the connection's statement cache; a failure of
  // either reads "prepare unread: ".
  auto statement = db.prepare(kUnreadCountsSql, {user_id});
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
