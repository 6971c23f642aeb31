#include "venlox/engine/reading/threads.hpp"

#include <algorithm>
#include <set>

#include <fmt/core.h>

namespace venlox::engine::reading {

namespace asio = boost::asio;

namespace {

// The conversation a thread belongs to: its root's, else its earliest reply's.
core::CoreResult<std::optional<std::string>> thread_conversation(core::db::Connection& db,
                                                                 const std::string& thread_id) {
  auto root = db.query_optional_text("SELECT conversation_id FROM message WHERE id = ?1", {std::string_view(thread_id)});
  if (!root) return std::unexpected(root.error());
  if (*root) return root;
  return db.query_optional_text(
      "SELECT conversation_id FROM message WHERE thread_id = ?1 ORDER BY sent_at ASC, id ASC LIMIT 1",
      {std::string_view(thread_id)});
}

template <class Read>
asio::awaitable<std::invoke_result_t<Read, core::db::Connection&>> under_slot(
    std::shared_ptr<core::AppState> state, Read read) {
  auto turn = co_await state->db()->mutex.lock();
  if (!state->db()->connection) co_return std::unexpected(not_signed_in());
  co_return read(*state->db()->connection);
}

asio::awaitable<core::CoreResult<std::vector<core::db::MessageRecord>>> finished(
    std::shared_ptr<core::AppState> state, core::CoreResult<std::vector<core::db::MessageRecord>> rows) {
  if (!rows) co_return std::unexpected(rows.error());
  auto finish_call = finish_message_records(state, std::move(*rows));
  co_return co_await std::move(finish_call);
}

}  // namespace

core::CoreResult<std::vector<ThreadSummary>> thread_summaries(core::db::Connection& db,
                                                              const std::string& conversation_id) {
  auto stmt = db.prepare(
      "SELECT thread_id, COUNT(*) AS reply_count, MAX(sent_at) AS last_reply_at\n"
      "     FROM message\n"
      "     WHERE conversation_id = ?1\n"
      "       AND thread_id IS NOT NULL\n"
      "       AND deleted_at IS NULL\n"
      "     GROUP BY thread_id",
      {std::string_view(conversation_id)});
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<ThreadSummary> out;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) return out;
    auto id = stmt->text(0);
    auto count = stmt->integer(1);
    auto last = stmt->optional_text(2);
    if (!id || !count || !last) continue;
    out.push_back(ThreadSummary{std::move(*id), *count, std::move(*last)});
  }
}

core::CoreResult<std::vector<core::db::MessageRecord>> thread_messages(core::db::Connection& db,
                                                                       const std::string& thread_id) {
  auto conversation = thread_conversation(db, thread_id);
  if (!conversation) return std::unexpected(conversation.error());
  if (!*conversation) return std::vector<core::db::MessageRecord>{};
  const core::db::SqlValue params[] = {std::string_view(thread_id), std::string_view(**conversation)};
  return read_message_rows(db,
                           fmt::format("SELECT {}\n             FROM message\n             WHERE thread_id = ?1 "
                                       "AND conversation_id = ?2\n             ORDER BY sent_at ASC, id ASC",
                                       core::db::kMessageColumns),
                           params);
}

core::CoreResult<std::vector<core::db::MessageRecord>> last_messages(core::db::Connection& db,
                                                                     const std::vector<std::string>& conversation_ids) {
  const std::string sql = fmt::format(
      "SELECT {}\n     FROM message\n     WHERE conversation_id = ?1\n     ORDER BY sent_at DESC, id DESC\n     LIMIT 1",
      core::db::kMessageColumns);
  std::vector<core::db::MessageRecord> out;
  for (const auto& id : conversation_ids) {
    auto stmt = db.prepare(sql, {std::string_view(id)});
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row || !*row) continue;
    if (auto record = core::db::message_from_row(*stmt)) out.push_back(std::move(*record));
  }
  return out;
}

asio::awaitable<core::CoreResult<std::vector<ThreadSummary>>> list_thread_summaries(std::shared_ptr<core::AppState> state,
                                                                                    std::string conversation_id) {
  auto read_call = under_slot(state, [&](core::db::Connection& db) { return thread_summaries(db, conversation_id); });
  co_return co_await std::move(read_call);
}

asio::awaitable<core::CoreResult<std::vector<core::db::MessageRecord>>> read_thread_messages(
    std::shared_ptr<core::AppState> state, std::string thread_id) {
  auto read_call = under_slot(state, [&](core::db::Connection& db) { return thread_messages(db, thread_id); });
  auto rows = co_await std::move(read_call);
  auto finish_call = finished(state, std::move(rows));
  co_return co_await std::move(finish_call);
}

asio::awaitable<core::CoreResult<std::vector<core::db::MessageRecord>>> read_last_messages(
    std::shared_ptr<core::AppState> state, std::vector<std::string> conversation_ids) {
  if (conversation_ids.empty()) co_return std::vector<core::db::MessageRecord>{};
  std::vector<std::string> distinct;
  std::set<std::string> seen;
  for (auto& id : conversation_ids) {
    if (seen.insert(id).second) distinct.push_back(std::move(id));
  }
  auto read_call = under_slot(state, [&](core::db::Connection& db) { return last_messages(db, distinct); });
  auto rows = co_await std::move(read_call);
  auto finish_call = finished(state, std::move(rows));
  co_return co_await std::move(finish_call);
}

}  // namespace venlox::engine::reading
