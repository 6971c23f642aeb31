/*
 * Sends the delivered and read receipts that a conversation still owes as sealed messages, and
 * deletes their rows once the send is settled. A flush claims the conversation in a shared
 * registry, then runs rounds: load batches, check the account and the conversation, then seal,
 * send and settle batch by batch. A flush that finds the conversation taken leaves its ids with
 * the running one and returns. Rows go after their send, so a failed round can be repeated from
 * what is left in the table. Where the table has no time column, the caller's ids are sent as
 * delivered receipts instead.
 */
#include "venlox/engine/outbox/owed_receipts.hpp"

#include <chrono>
#include <variant>

#include <fmt/format.h>

#include "venlox/api/ulid.hpp"
#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/ds/envelope_calls.hpp"
#include "venlox/core/outbox_slots.hpp"
#include "venlox/engine/messages/delete_token.hpp"
#include "venlox/engine/messages/pre_seal_catch_up.hpp"
#include "venlox/engine/messages/receipt_frame.hpp"
#include "venlox/engine/messages/seal.hpp"
#include "venlox/engine/messages/sealed_send.hpp"
#include "venlox/engine/mls/db_timestamp.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_lock.hpp"
#include "venlox/engine/outbox/sent_message_notices.hpp"
#include "venlox/engine/realtime/room_publish.hpp"
#include "venlox/engine/stores/receipts_owed.hpp"
#include "engine_common.hpp"

namespace venlox::engine::outbox {

namespace {

using core::CoreError;
using core::CoreResult;

// What sending one frame came to.
enum class BatchOutcome { sent, discard_conversation };

// The conversation's seat in the registry; leaving it (also when the pass is abandoned)
// takes the conversation out of the map.
class DrainSeat {
 public:
  DrainSeat(std::shared_ptr<core::OutboxSlots> slots, std::string conversation_id)
      : slots_(std::move(slots)), conversation_id_(std::move(conversation_id)) {}
  DrainSeat(const DrainSeat&) = delete;
  ~DrainSeat() {
    // Once next_round has given the seat up, another flush may own a new entry under this id, and
    // erasing here would remove that one.
    if (!seated_) return;
    std::lock_guard lock(slots_->receipt_drains_lock);
    slots_->receipt_drains.erase(conversation_id_);
  }
  // Under the registry's lock: the ids for one more round, or none after leaving the map.
  std::optional<std::vector<std::string>> next_round() {
    std::lock_guard lock(slots_->receipt_drains_lock);
    auto found = slots_->receipt_drains.find(conversation_id_);
    // The flag is tested and the entry erased in one hold of the lock. A flush arriving before
    // that sets rerun and gets one more round; one arriving after finds no entry and drains for
    // itself, so no request falls between.
    if (found != slots_->receipt_drains.end() && found->second.rerun) {
      found->second.rerun = false;
      return std::exchange(found->second.pending_ids, {});
    }
    slots_->receipt_drains.erase(conversation_id_);
    seated_ = false;
    return std::nullopt;
  }

 private:
  std::shared_ptr<core::OutboxSlots> slots_;
  std::string conversation_id_;
  bool seated_ = true;
};

// Seals the frame under the group lock and the database, unless the user turned receipts
// off (then nothing is sealed and the conversation's receipts are to go).
core::asio::awaitable<CoreResult<std::optional<messages::SealedMessage>>> seal_receipt_frame(
    std::shared_ptr<core::AppState> state, std::string mls_key, const crypto::Bytes& frame,
    messages::EnvelopeBinding binding) {
  // The group lock is taken before the database mutex, and both are held until the sealing is
  // done. Code that needs both has to keep this order, or two coroutines can wait on each other.
  auto lock_call = mls::with_group_lock(*state, mls_key);
  auto group_lock = co_await std::move(lock_call);
  if (!group_lock) co_return std::unexpected(std::move(group_lock.error()));
  auto& slot = *state->db();
  auto db_turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in());
  // Read in the same database turn as the sealing, so no other holder of the mutex can change the
  // setting in between. The empty optional is a success value, which send_receipt_batch turns into
  // discard_conversation.
  if (!stores::send_read_receipts_enabled(*slot.connection)) co_return std::optional<messages::SealedMessage>{};
  auto sealed =
      messages::seal_application_message(*slot.connection, state->ds().signers, mls_key, frame, std::move(binding));
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  co_return std::optional<messages::SealedMessage>(std::move(*sealed));
}

// Sends one batch as one envelope under a fresh id. Errors are returned as they come; whether the
// rows then stay or go is decided by settle_receipt_send.
core::asio::awaitable<CoreResult<BatchOutcome>> send_receipt_batch(std::shared_ptr<core::AppState> state,
                                                                   std::string user_id, std::string conversation_id,
                                                                   std::string mls_key, const ReceiptBatch& batch) {
  auto envelope_id = api::new_ulid();
  if (!envelope_id) co_return std::unexpected(CoreError::crypto("no random bytes for an envelope id"));
  auto hash_call = messages::envelope_delete_token_hash(*state, *envelope_id);
  std::optional<std::string> hash = co_await std::move(hash_call);
  if (!hash) co_return std::unexpected(CoreError::message("locked: no delete capability for the receipt envelope"));
  crypto::Bytes frame = build_receipt_frame(batch);

  auto binding = messages::control_envelope_binding(conversation_id, *envelope_id);
  // Frame and binding are not moved yet, because the send below needs both again.
  auto seal_call = seal_receipt_frame(state, mls_key, frame, binding);
  auto sealed = co_await std::move(seal_call);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  if (!*sealed) co_return BatchOutcome::discard_conversation;

  {
    // The id is noted as own before the send starts. The mutex was released after the sealing, so
    // the connection may have closed by now; then the note is skipped and the send still goes
    // ahead.
    auto& slot = *state->db();
    auto db_turn = co_await slot.mutex.lock();
    if (slot.connection)
      messages::remember_known_envelope(*slot.connection, *envelope_id, messages::KnownEnvelopeKind::own);
  }

  auto send_call = messages::send_sealed_with_reseal(state, messages::SealedEnvelope{.envelope_id = *envelope_id,
                                                                                     .conversation_id = conversation_id,
                                                                                     .mls_key = mls_key,
                                                                                     .user_id = user_id,
                                                                                     .label = "/v1/messages/send",
                                                                                     .plaintext = std::move(frame),
                                                                                     .binding = std::move(binding),
                                                                                     .sealed = std::move(**sealed),
                                                                                     .delete_token_hash = std::move(hash)});
  auto sent = co_await std::move(send_call);
  if (!sent) co_return std::unexpected(std::move(sent.error()));

  // Other devices of the conversation fetch at once instead of at their next catch-up.
  auto publish_call = realtime::publish_room_event(
      state, conversation_id, outbox::new_message_signal(std::nullopt, conversation_id), "publish_new_message");
  // The send has succeeded by now, so a failed hint is just logged. Returning the error would
  // leave the rows owed and send the same receipts again.
  if (auto published = co_await std::move(publish_call); !published) {
    core::diag_logf("[receipts] publish hint for {}: {}", conversation_id, published.error().display());
  }
  co_return BatchOutcome::sent;
}

// GCC 12 inlines the moves of an expected's value and reports a part of it as maybe unset on the
// path where it is an error, which never reads the value: a false report of that compiler.
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// A frame refused for good counts as sent, so its rows go; a conversation this user has
// left loses all its rows; anything else fails the cycle and the rows stay owed.
CoreResult<BatchOutcome> settle_receipt_send(std::string_view conversation_id, CoreResult<BatchOutcome> outcome) {
  if (outcome) return outcome;
  // Tested ahead of the general permanent failure, because it clears the whole conversation and
  // not just this batch.
  if (outcome.error().downcast<core::NotAMember>()) return BatchOutcome::discard_conversation;
  if (core::is_permanent_failure(outcome.error())) {
    core::diag_logf("[receipts] a receipt frame for {} refused for good: {}", conversation_id,
                    outcome.error().display());
    // Makes receipt_cycle delete this batch's rows and go on. Kept as owed, a frame that is
    // refused for good would stop the batches behind it at every flush.
    return BatchOutcome::sent;
  }
  return outcome;
}
#ifndef __clang__
#pragma GCC diagnostic pop
#endif

core::asio::awaitable<CoreResult<void>> forget_conversation(std::shared_ptr<core::AppState> state,
                                                            std::string conversation_id, bool table_backed) {
  if (!table_backed) co_return CoreResult<void>{};
  auto& slot = *state->db();
  auto db_turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in());
  co_return forget_owed_receipts(*slot.connection, conversation_id);
}

// Runs one round for a conversation. Success does not mean that receipts were sent: an empty list,
// a locked account and a dropped conversation return it too.
core::asio::awaitable<CoreResult<void>> receipt_cycle(std::shared_ptr<core::AppState> state, std::string user_id,
                                                      std::string conversation_id, std::vector<std::string> ids) {
  std::vector<ReceiptBatch> batches;
  bool table_backed = false;
  {
    auto& slot = *state->db();
    auto db_turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(not_signed_in());
    // Decided anew in each round, in the same turn as the load. When the table is usable the
    // caller's ids are ignored, because the rows say what is owed.
    table_backed = receipt_flag_or_false(*slot.connection);
    if (table_backed) {
      auto loaded = load_owed_receipt_batches(*slot.connection, conversation_id);
      if (!loaded) co_return std::unexpected(std::move(loaded.error()));
      batches = std::move(*loaded);
    } else {
      batches = chunk_delivered_receipts(ids, mls::to_rfc3339(std::chrono::system_clock::now()));
    }
  }
  if (batches.empty()) co_return CoreResult<void>{};

  // A locked account cannot prove authorship of what it posts: wait for the unlock.
  auto seed_call = messages::account_key_seed(*state);
  const std::optional<crypto::SecretBytes> seed = co_await std::move(seed_call);
  // The seed is tested for presence and not used further. Table rows are untouched, so a later
  // flush finds them.
  if (!seed) co_return CoreResult<void>{};

  auto read_call = messages::read_conversation_state(state, conversation_id);
  auto answer = co_await std::move(read_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Receipts go out in conversations of kind dm that this user is still authorized for. For the
  // rest the rows are deleted, so later flushes do not come back to them.
  if (!answer->authorized || answer->kind != "dm") {
    auto forget_call = forget_conversation(state, conversation_id, table_backed);
    co_return co_await std::move(forget_call);
  }
  const std::string mls_key = mls::parse_mls_group_id(answer->mls_group_id).conversation_id;

  // A batch is settled before the next one is sent. With three batches and a failure in the
  // second, the first one's rows are gone while those of the second and third stay for a later
  // round.
  for (const auto& batch : batches) {
    auto send_call = send_receipt_batch(state, user_id, conversation_id, mls_key, batch);
    auto outcome = co_await std::move(send_call);
    auto settled = settle_receipt_send(conversation_id, std::move(outcome));
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    if (*settled == BatchOutcome::discard_conversation) {
      auto forget_call = forget_conversation(state, conversation_id, table_backed);
      co_return co_await std::move(forget_call);
    }
    if (!table_backed) continue;
    auto& slot = *state->db();
    // This turn ends with the loop iteration. The next send_receipt_batch relies on that, since it
    // waits for the same mutex.
    auto db_turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(not_signed_in());
    if (auto forgotten = forget_sent_receipts(*slot.connection, conversation_id, batch); !forgotten)
      co_return forgotten;
  }
  co_return CoreResult<void>{};
}

}  // namespace

bool receipt_flag_or_false(core::db::Connection& db) {
  auto statement = db.prepare("SELECT name FROM pragma_table_info('receipt_owed')");
  if (!statement) return false;
  while (true) {
    auto row = statement->step();
    if (!row || !*row) return false;
    auto name = statement->optional_text(0);
    if (name && *name && **name == "at") return true;
  }
}

// Builds the batches in one pass that depends on the sort order: rows of a kind come together,
// with their times ascending as text. A row joins the last batch or opens a new one.
CoreResult<std::vector<ReceiptBatch>> load_owed_receipt_batches(core::db::Connection& db,
                                                                std::string_view conversation_id) {
  auto statement = db.prepare(
      "SELECT kind, at, message_id FROM receipt_owed WHERE conversation_id = ?1\n         ORDER BY kind, at, message_id",
      {conversation_id});
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<ReceiptBatch> batches;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto kind = statement->optional_text(0);
    auto at = statement->optional_text(1);
    auto id = statement->optional_text(2);
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (!at) return std::unexpected(std::move(at.error()));
    if (!id) return std::unexpected(std::move(id.error()));
    // Rows with a null or unfamiliar kind are passed over and stay in the table until the whole
    // conversation is forgotten.
    if (!*kind || (**kind != "delivered" && **kind != "read")) continue;
    const bool is_read = **kind == "read";
    std::string at_text = at->value_or("");
    std::string message_id = id->value_or("");
    if (!batches.empty()) {
      ReceiptBatch& last = batches.back();
      // Delivered receipts of different times may share a batch, read receipts only those of the
      // same time. Rows at 10:00 and 10:05 become one delivered batch, but two read batches. The
      // size is tested before the append, so a batch holds at most kReceiptBatchIds ids.
      if (last.is_read == is_read && last.message_ids.size() < kReceiptBatchIds && (!is_read || last.at == at_text)) {
        last.message_ids.push_back(std::move(message_id));
        // Times ascend, so a delivered batch ends with the latest of its times. In a read batch
        // the value is already equal.
        last.at = std::move(at_text);
        continue;
      }
    }
    batches.push_back(ReceiptBatch{.is_read = is_read, .at = std::move(at_text), .message_ids = {std::move(message_id)}});
  }
  return batches;
}

// Cuts the list into runs of at most kReceiptBatchIds, which must be above zero for the loop to
// advance. If it were 2, five ids would give runs of two, two and one. An empty list gives no
// batches.
std::vector<ReceiptBatch> chunk_delivered_receipts(const std::vector<std::string>& message_ids, const std::string& at) {
  std::vector<ReceiptBatch> batches;
  for (std::size_t start = 0; start < message_ids.size(); start += kReceiptBatchIds) {
    const std::size_t end = std::min(message_ids.size(), start + kReceiptBatchIds);
    batches.push_back(ReceiptBatch{.is_read = false,
                                   .at = at,
                                   .message_ids = std::vector<std::string>(
                                       message_ids.begin() + static_cast<std::ptrdiff_t>(start),
                                       message_ids.begin() + static_cast<std::ptrdiff_t>(end))});
  }
  return batches;
}

crypto::Bytes build_receipt_frame(const ReceiptBatch& batch) {
  return messages::write_receipt_frame(
      messages::ReceiptFrame{.kind = batch.is_read ? "read" : "delivered", .at = batch.at, .message_ids = batch.message_ids});
}

// Deletes one batch's rows as a unit: the commit comes after the last delete, so an error on the
// way returns before it. Rows are matched by kind as well as id, so a message owed both a
// delivered and a read receipt keeps the other row.
CoreResult<void> forget_sent_receipts(core::db::Connection& db, std::string_view conversation_id,
                                      const ReceiptBatch& batch) {
  auto savepoint = core::db::Savepoint::begin(db, "forget_sent_receipts");
  if (!savepoint) return std::unexpected(std::move(savepoint.error()));
  const std::string_view kind = batch.is_read ? "read" : "delivered";
  for (const auto& id : batch.message_ids) {
    auto deleted = db.execute("DELETE FROM receipt_owed WHERE conversation_id = ?1 AND kind = ?2 AND message_id = ?3",
                              {conversation_id, kind, std::string_view(id)});
    if (!deleted) return std::unexpected(std::move(deleted.error()));
  }
  return savepoint->commit();
}

CoreResult<void> forget_owed_receipts(core::db::Connection& db, std::string_view conversation_id) {
  auto deleted = db.execute("DELETE FROM receipt_owed WHERE conversation_id = ?1", {conversation_id});
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

// Drains one conversation and returns the result of its last round. A caller that finds a drain
// running gets success at once, which means that its request was handed over, not that anything
// was sent.
core::asio::awaitable<CoreResult<void>> flush_owed_receipts(std::shared_ptr<core::AppState> state, std::string user_id,
                                                            std::string conversation_id,
                                                            std::vector<std::string> message_ids) {
  auto slots = core::outbox_slots_of(*state);
  {
    // The block ends before the first co_await, because a lock_guard held across a suspension
    // could stall other threads or be released on a different one.
    std::lock_guard lock(slots->receipt_drains_lock);
    auto [entry, fresh] = slots->receipt_drains.try_emplace(conversation_id);
    if (!fresh) {
      // Ids are appended, since several flushes can arrive during one round. rerun is set even for
      // an empty list, because new rows may be waiting in the table.
      entry->second.pending_ids.insert(entry->second.pending_ids.end(), message_ids.begin(), message_ids.end());
      entry->second.rerun = true;
      co_return CoreResult<void>{};
    }
  }
  // Built after the early return above: a caller that found the conversation taken must not have a
  // seat, or its destructor would erase the running drain's entry.
  DrainSeat seat(slots, conversation_id);
  std::vector<std::string> ids = std::move(message_ids);
  while (true) {
    auto cycle_call = receipt_cycle(state, user_id, conversation_id, std::move(ids));
    auto result = co_await std::move(cycle_call);
    // Asked after a failed round too, because a flush that arrived meanwhile was already answered
    // with success and still has to be served.
    auto more = seat.next_round();
    if (!more) co_return result;
    if (!result) {
      core::diag_logf("[receipts] receipts for {} not sent yet ({}); going round again for a drain asked for meanwhile",
                      conversation_id, result.error().display());
    }
    ids = std::move(*more);
  }
}

// Looks up the active user and passes an empty id list, so the receipts to send have to come from
// the table.
core::asio::awaitable<CoreResult<void>> flush_owed_receipts(std::shared_ptr<core::AppState> state,
                                                            std::string conversation_id) {
  auto user_call = core::active_user_for_signing(state);
  auto user_id = co_await std::move(user_call);
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));
  auto flush_call = flush_owed_receipts(state, std::move(*user_id), std::move(conversation_id), {});
  co_return co_await std::move(flush_call);
}

// Flushes one conversation after another. A failed flush is logged and the loop goes on, so one
// conversation cannot hold up the rest, and success here does not mean that the receipts went out.
core::asio::awaitable<CoreResult<void>> flush_all_owed_receipts(std::shared_ptr<core::AppState> state,
                                                                std::string user_id) {
  // The ids are copied out first, so that the statement and the mutex are released before the
  // flushes, which take the same mutex.
  std::vector<std::string> conversations;
  {
    auto& slot = *state->db();
    auto db_turn = co_await slot.mutex.lock();
    if (!slot.connection || !receipt_flag_or_false(*slot.connection)) co_return CoreResult<void>{};
    auto statement = slot.connection->prepare("SELECT DISTINCT conversation_id FROM receipt_owed");
    if (!statement) co_return std::unexpected(std::move(statement.error()));
    while (true) {
      auto row = statement->step();
      if (!row) co_return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto id = statement->text(0);
      if (!id) co_return std::unexpected(std::move(id.error()));
      conversations.push_back(std::move(*id));
    }
  }
  for (const auto& conversation_id : conversations) {
    auto flush_call = flush_owed_receipts(state, user_id, conversation_id, {});
    if (auto flushed = co_await std::move(flush_call); !flushed) {
      core::diag_logf("[receipts] owed receipts for {} not sent yet: {}", conversation_id, flushed.error().display());
    }
  }
  co_return CoreResult<void>{};
}

}  // namespace venlox::engine::outbox
