/*
 * Answers yes-or-no and single-value questions about one message or thread, mostly through
 * connection helpers that run a one-column query. Plain bool answers share a helper that converts
 * an optional integer, and database errors pass through to the caller. No query here leaves out
 * deleted messages.
 */
#include "venlox/engine/stores/message_store/message_lookups.hpp"

namespace venlox::engine::message_store {

namespace db = core::db;
using core::CoreResult;

namespace {

// Serves both query forms below: EXISTS produces 0 or 1, while a bare SELECT 1 has no value to
// give when nothing matches. Empty and 0 both become false.
CoreResult<bool> found(const CoreResult<std::optional<std::int64_t>>& row) {
  if (!row) return std::unexpected(row.error());
  return row->has_value() && **row != 0;
}

}  // namespace

CoreResult<bool> message_exists(db::Connection& conn, std::string_view id) {
  return found(conn.query_optional_integer("SELECT EXISTS(SELECT 1 FROM message WHERE id = ?1)", {id}));
}

CoreResult<bool> message_in_conversation(db::Connection& conn, std::string_view id, std::string_view conversation_id) {
  return found(
      conn.query_optional_integer("SELECT 1 FROM message WHERE id = ?1 AND conversation_id = ?2", {id, conversation_id}));
}

CoreResult<std::optional<std::string>> conversation_of_message(db::Connection& conn, std::string_view id) {
  return conn.query_optional_text("SELECT conversation_id FROM message WHERE id = ?1", {id});
}

// Replies are ordered by time and then id, so the earliest one decides which conversation is
// returned.
CoreResult<std::optional<std::string>> conversation_of_thread_replies(db::Connection& conn,
                                                                      std::string_view thread_id) {
  return conn.query_optional_text(
      "SELECT conversation_id FROM message WHERE thread_id = ?1 ORDER BY sent_at ASC, id ASC LIMIT 1", {thread_id});
}

CoreResult<std::optional<std::string>> sender_in_conversation(db::Connection& conn, std::string_view id,
                                                              std::string_view conversation_id) {
  return conn.query_optional_text("SELECT sender_id FROM message WHERE id = ?1 AND conversation_id = ?2",
                                  {id, conversation_id});
}

// Has three outcomes: empty when the message is not in the conversation, true when undecryptable
// holds text, false when it is NULL. The row check has to precede the column read to tell the
// first from the last.
CoreResult<std::optional<bool>> is_placeholder_in_conversation(db::Connection& conn, std::string_view id,
                                                               std::string_view conversation_id) {
  auto stmt = conn.prepare("SELECT undecryptable FROM message WHERE id = ?1 AND conversation_id = ?2",
                           {id, conversation_id});
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<bool>{};
  auto state = stmt->optional_text(0);
  if (!state) return std::unexpected(state.error());
  return std::optional<bool>(state->has_value());
}

// False covers an unknown id as well as a message that is marked undecryptable.
CoreResult<bool> message_opened(db::Connection& conn, std::string_view id) {
  return found(conn.query_optional_integer("SELECT 1 FROM message WHERE id = ?1 AND undecryptable IS NULL", {id}));
}

// An unknown id also gives false, so false does not prove that the message exists.
CoreResult<bool> message_deleted(db::Connection& conn, std::string_view id) {
  return found(conn.query_optional_integer("SELECT 1 FROM message WHERE id = ?1 AND deleted_at IS NOT NULL", {id}));
}

}  // namespace venlox::engine::message_store
