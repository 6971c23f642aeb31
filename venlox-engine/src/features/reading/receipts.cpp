/*
 * Reads the delivery and read receipts of a conversation, and records and sends the read receipts
 * this user owes to others. Marking messages read first writes owed rows under the database lock,
 * then spawns a task that flushes them once the lock is released, so the caller doesn't wait for
 * the sending. While the send-read-receipts setting is off, reading gives an empty list and
 * recording writes nothing. The functions that take a Connection rely on their caller to hold the
 * lock; the public coroutines acquire it themselves.
 */
#include "venlox/engine/reading/receipts.hpp"

#include <chrono>

#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/db_timestamp.hpp"
#include "venlox/engine/outbox/owed_receipts.hpp"
#include "venlox/engine/reading/message_records.hpp"
#include "venlox/engine/stores/message_store/listed_reads.hpp"
#include "venlox/engine/stores/message_store/message_lookups.hpp"
#include "venlox/engine/stores/receipts_owed.hpp"

namespace venlox::engine::reading {

namespace asio = boost::asio;

namespace {

// The ids among `message_ids` that are messages of the conversation written by somebody
// else; an id whose lookup fails is skipped.
std::vector<std::string> messages_of_others(core::db::Connection& db, const std::string& conversation_id,
                                            const std::string& user_id, const std::vector<std::string>& message_ids) {
  std::vector<std::string> out;
  for (const auto& id : message_ids) {
    auto sender = message_store::sender_in_conversation(db, id, conversation_id);
    // An id is dropped in three cases: the lookup failed, no sender was found for it in this
    // conversation, or the user wrote it. One bad id therefore doesn't stop the rest.
    if (!sender || !*sender || **sender == user_id) continue;
    out.push_back(id);
  }
  return out;
}

asio::awaitable<void> read_receipt_flush_task(std::shared_ptr<core::AppState> state, std::string conversation_id) {
  auto flush_call = outbox::flush_owed_receipts(state, conversation_id);
  auto flushed = co_await std::move(flush_call);
  // The task runs apart from the call that spawned it, so a failure has no caller to go back to
  // and is logged instead.
  if (!flushed)
    core::diag_logf("[receipts] read receipt for {} not sent yet: {}", conversation_id, flushed.error().display());
}

}  // namespace

core::CoreResult<std::vector<MessageReceipts>> conversation_receipts(core::db::Connection& db,
                                                                     const std::string& conversation_id) {
  std::vector<MessageReceipts> out;
  if (!stores::send_read_receipts_enabled(db)) return out;
  auto rows = message_store::conversation_receipt_rows(db, conversation_id);
  if (!rows) return std::unexpected(rows.error());
  for (auto& row : *rows) {
    // Compares with the last entry alone, so rows of one message have to arrive next to each
    // other: m1, m1, m2 gives two entries, while m1, m2, m1 would give three.
    if (out.empty() || out.back().message_id != row.message_id) out.push_back(MessageReceipts{row.message_id, {}, {}, {}});
    auto& entry = out.back();
    if (row.kind == "read") {
      entry.read_at[row.reader_id] = row.at;
      entry.read_by.push_back(row.reader_id);
    } else if (row.kind == "delivered") {
      entry.delivered_by.push_back(row.reader_id);
    }
  }
  return out;
}

core::CoreResult<void> record_owed_read_receipts(core::db::Connection& db, const std::string& conversation_id,
                                                 const std::vector<std::string>& message_ids, const std::string& at) {
  if (!stores::send_read_receipts_enabled(db)) return {};
  // Makes the batch one unit: commit is reached only after all inserts succeeded, and the first
  // failed insert returns before it.
  auto transaction = core::db::Savepoint::begin(db, "owed_read_receipts");
  if (!transaction) return std::unexpected(transaction.error());
  for (const auto& id : message_ids) {
    auto inserted = db.execute(
        "INSERT OR IGNORE INTO receipt_owed (conversation_id, message_id, kind, at)\n"
        "             VALUES (?1, ?2, 'read', ?3)",
        {std::string_view(conversation_id), std::string_view(id), std::string_view(at)});
    if (!inserted) return std::unexpected(inserted.error());
  }
  return transaction->commit();
}

asio::awaitable<core::CoreResult<std::vector<MessageReceipts>>> get_conversation_receipts(
    std::shared_ptr<core::AppState> state, std::string conversation_id) {
  auto turn = co_await state->db()->mutex.lock();
  if (!state->db()->connection) co_return std::unexpected(not_signed_in());
  co_return conversation_receipts(*state->db()->connection, conversation_id);
}

asio::awaitable<core::CoreResult<void>> mark_messages_read(std::shared_ptr<core::AppState> state,
                                                           std::string conversation_id, std::string user_id,
                                                           std::vector<std::string> message_ids) {
  if (message_ids.empty()) co_return core::CoreResult<void>{};
  // Taken once, before waiting for the lock, so all messages of this call carry the same read time
  // however long the wait is.
  const std::string at = mls::to_rfc3339(std::chrono::system_clock::now());
  {
    auto turn = co_await state->db()->mutex.lock();
    if (!state->db()->connection) co_return std::unexpected(not_signed_in());
    auto& db = *state->db()->connection;
    const auto marked = messages_of_others(db, conversation_id, user_id, message_ids);
    // When the ids are all the user's own or unknown here, the call succeeds without recording or
    // flushing.
    if (marked.empty()) co_return core::CoreResult<void>{};
    if (auto recorded = record_owed_read_receipts(db, conversation_id, marked, at); !recorded)
      co_return std::unexpected(recorded.error());
  }
  // Spawned after the block above has released the lock. The lambda holds its own copies of the
  // state pointer and the id, because it can run after this coroutine has ended.
  state->spawn([state, conversation_id]() { return read_receipt_flush_task(state, conversation_id); });
  co_return core::CoreResult<void>{};
}

}  // namespace venlox::engine::reading
