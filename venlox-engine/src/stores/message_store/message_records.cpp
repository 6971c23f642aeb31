#include "venlox/engine/stores/message_store/message_records.hpp"

#include <span>

#include <fmt/core.h>

namespace venlox::engine::message_store {

namespace db = core::db;
using core::CoreResult;
using Records = std::vector<db::MessageRecord>;

namespace {

CoreResult<Records> read_records(db::Connection& conn, std::string_view sql, std::span<const db::SqlValue> params) {
  auto stmt = conn.prepare(sql, params);
  if (!stmt) return std::unexpected(stmt.error());
  Records records;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) return records;
    if (auto record = db::message_from_row(*stmt)) records.push_back(std::move(*record));
  }
}

std::string conversation_select(std::string_view conditions) {
  return fmt::format("SELECT {} FROM message WHERE conversation_id = ?1 {}", db::kMessageColumns, conditions);
}

std::string_view page_conditions(PageSide side) {
  switch (side) {
    case PageSide::newest: return "ORDER BY sent_at DESC, id DESC LIMIT ?2";
    case PageSide::before:
      return "AND (sent_at < ?2 OR (sent_at = ?2 AND id < ?3)) ORDER BY sent_at DESC, id DESC LIMIT ?4";
    case PageSide::at_or_before:
      return "AND (sent_at < ?2 OR (sent_at = ?2 AND id <= ?3)) ORDER BY sent_at DESC, id DESC LIMIT ?4";
    case PageSide::after:
      return "AND (sent_at > ?2 OR (sent_at = ?2 AND id > ?3)) ORDER BY sent_at ASC, id ASC LIMIT ?4";
  }
  return {};
}

}  // namespace

CoreResult<Records> conversation_records(db::Connection& conn, std::string_view conversation_id, PageSide side,
                                         const std::optional<RowPosition>& from, std::int64_t limit) {
  if (side == PageSide::newest || !from) {
    const db::SqlValue params[] = {conversation_id, limit};
    return read_records(conn, conversation_select(page_conditions(PageSide::newest)), params);
  }
  const db::SqlValue params[] = {conversation_id, std::string_view(from->sent_at), std::string_view(from->id), limit};
  return read_records(conn, conversation_select(page_conditions(side)), params);
}

CoreResult<std::optional<RowPosition>> position_in_conversation(db::Connection& conn, std::string_view id,
                                                                std::string_view conversation_id) {
  auto target = conn.prepare("SELECT sent_at, id FROM message WHERE id = ?1 AND conversation_id = ?2",
                             {id, conversation_id});
  if (!target) return std::unexpected(target.error());
  auto found = target->step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<RowPosition>{};
  auto sent_at = target->text(0);
  if (!sent_at) return std::unexpected(sent_at.error());
  auto row_id = target->text(1);
  if (!row_id) return std::unexpected(row_id.error());
  return std::optional<RowPosition>(RowPosition{std::move(*sent_at), std::move(*row_id)});
}

CoreResult<Records> thread_records(db::Connection& conn, std::string_view thread_id, std::string_view conversation_id) {
  const db::SqlValue params[] = {thread_id, conversation_id};
  return read_records(conn,
                      fmt::format("SELECT {}\n             FROM message\n             WHERE thread_id = ?1 "
                                  "AND conversation_id = ?2\n             ORDER BY sent_at ASC, id ASC",
                                  db::kMessageColumns),
                      params);
}

CoreResult<Records> last_records(db::Connection& conn, const std::vector<std::string>& conversation_ids) {
  const std::string sql = fmt::format(
      "SELECT {}\n     FROM message\n     WHERE conversation_id = ?1\n     ORDER BY sent_at DESC, id DESC\n     LIMIT 1",
      db::kMessageColumns);
  Records out;
  for (const auto& id : conversation_ids) {
    auto stmt = conn.prepare(sql, {std::string_view(id)});
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row || !*row) continue;
    if (auto record = db::message_from_row(*stmt)) out.push_back(std::move(*record));
  }
  return out;
}

CoreResult<Records> records_by_id(db::Connection& conn, const std::vector<std::string>& ids) {
  const std::string sql = fmt::format("SELECT {} FROM message WHERE id = ?1", db::kMessageColumns);
  Records out;
  for (const auto& id : ids) {
    auto stmt = conn.prepare(sql, {std::string_view(id)});
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) continue;
    if (auto record = db::message_from_row(*stmt)) out.push_back(std::move(*record));
  }
  return out;
}

CoreResult<std::vector<ThreadReplies>> thread_replies(db::Connection& conn, std::string_view conversation_id) {
  auto stmt = conn.prepare(
      "SELECT thread_id, COUNT(*) AS reply_count, MAX(sent_at) AS last_reply_at\n"
      "     FROM message\n"
      "     WHERE conversation_id = ?1\n"
      "       AND thread_id IS NOT NULL\n"
      "       AND deleted_at IS NULL\n"
      "     GROUP BY thread_id",
      {conversation_id});
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<ThreadReplies> out;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) return out;
    auto id = stmt->text(0);
    auto count = stmt->integer(1);
    auto last = stmt->optional_text(2);
    if (!id || !count || !last) continue;
    out.push_back(ThreadReplies{std::move(*id), *count, std::move(*last)});
  }
}

}  // namespace venlox::engine::message_store
