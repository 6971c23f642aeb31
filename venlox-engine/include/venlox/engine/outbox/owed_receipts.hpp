#pragma once
// The receipts a conversation owes for messages this device stored (delivered) or the user
// read (read). They go out as sealed receipt frames of up to 256 ids, only in direct-message
// conversations this user may read and only while the user sends receipts; anywhere else
// they are forgotten. A row of `receipt_owed` lives until its frame is accepted or refused
// for good. While the account is locked nothing is sealed and every row stays owed.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::outbox {

inline constexpr std::size_t kReceiptBatchIds = 256;

struct ReceiptBatch {
  bool is_read = false;
  std::string at;
  std::vector<std::string> message_ids;
  friend bool operator==(const ReceiptBatch&, const ReceiptBatch&) = default;
};

// Whether `receipt_owed` has its `at` column (false for a missing table or a database error).
bool receipt_flag_or_false(core::db::Connection& db);
// The owed rows of the conversation folded into frames: delivered ones (any `at`, the
// batch keeping the latest) before read ones (one frame per `at`), 256 ids at most each.
core::CoreResult<std::vector<ReceiptBatch>> load_owed_receipt_batches(core::db::Connection& db,
                                                                      std::string_view conversation_id);
// The caller's ids as delivered frames of 256 stamped `at`, for a table of the older shape.
std::vector<ReceiptBatch> chunk_delivered_receipts(const std::vector<std::string>& message_ids,
                                                   const std::string& at);
crypto::Bytes build_receipt_frame(const ReceiptBatch& batch);
// Forgets one sent frame's rows in one transaction.
core::CoreResult<void> forget_sent_receipts(core::db::Connection& db, std::string_view conversation_id,
                                            const ReceiptBatch& batch);
core::CoreResult<void> forget_owed_receipts(core::db::Connection& db, std::string_view conversation_id);

// One conversation's pass, acknowledging `message_ids` as well when the table is of the older
// shape. When a pass for the conversation is running already the ids are handed to it, it
// goes round once more, and this call returns at once. The user id is the one the
// catch-ups between re-seals run for.
core::asio::awaitable<core::CoreResult<void>> flush_owed_receipts(std::shared_ptr<core::AppState> state,
                                                                  std::string user_id, std::string conversation_id,
                                                                  std::vector<std::string> message_ids);
// The same for the user who signs this device's requests, with no ids of its own.
core::asio::awaitable<core::CoreResult<void>> flush_owed_receipts(std::shared_ptr<core::AppState> state,
                                                                  std::string conversation_id);

// Every conversation with owed rows, one after the other; a conversation's failure is
// logged "[receipts] owed receipts for <id> not sent yet: <error>" and the next follows.
// Fails only when the conversations cannot be listed.
core::asio::awaitable<core::CoreResult<void>> flush_all_owed_receipts(std::shared_ptr<core::AppState> state,
                                                                      std::string user_id);

}  // namespace venlox::engine::outbox
