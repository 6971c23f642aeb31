/*
 * Lets a user give up on or retry a message that has not been sent. Discarding runs under the
 * message's outbox lock, withdraws a sealed message from the delivery service, then deletes the
 * local rows. Retrying delivers a queued edit when the message itself is no longer unsent, and
 * otherwise goes through the normal send. Database access takes a turn on the slot mutex and
 * checks the connection again each time, since it can be gone after any await.
 */
#include "venlox/engine/outbox/unsent_recovery.hpp"

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/envelope_calls.hpp"
#include "venlox/engine/messages/pre_seal_catch_up.hpp"
#include "venlox/engine/messages/redaction.hpp"
#include "venlox/engine/outbox/outbox_bookkeeping.hpp"
#include "venlox/engine/outbox/outbox_claims.hpp"
#include "venlox/engine/outbox/outbox_flush.hpp"
#include "venlox/engine/stores/message_store/message_lookups.hpp"
#include "venlox/engine/stores/message_store/message_row.hpp"
#include "venlox/engine/stores/message_store/unsent_rows.hpp"
#include "engine_common.hpp"

namespace venlox::engine::outbox {

namespace {

namespace asio = boost::asio;
using core::CoreError;
using core::CoreResult;

// Takes back the copy the delivery service may hold, when this user is still a member.
asio::awaitable<CoreResult<void>> withdraw_posted(std::shared_ptr<core::AppState> state, std::string message_id,
                                                  std::string conversation_id) {
  // Membership is read first, so a user who is no longer authorized gets NotAMember and no
  // redaction is sent.
  auto read_call = messages::read_conversation_state(state, conversation_id);
  auto answer = co_await std::move(read_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->authorized) co_return std::unexpected(CoreError::boxed<core::NotAMember>());
  auto redaction_call = messages::send_redaction(state, std::move(message_id), std::move(conversation_id));
  co_return co_await std::move(redaction_call);
}

// Expects the caller to hold the outbox lock for message_id. True for an id with no stored message
// means a discard request was recorded; false means there is no connection or the message exists
// but is not unsent.
asio::awaitable<CoreResult<bool>> discard_under_lock(std::shared_ptr<core::AppState> state, std::string message_id) {
  std::optional<message_store::UnsentRowFacts> owner;
  {
    auto& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return false;
    auto read = message_store::read_unsent_row_facts(*slot.connection, message_id);
    if (!read) co_return std::unexpected(std::move(read.error()));
    owner = std::move(*read);
  }
  if (!owner) {
    auto& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return false;
    // The existence check and the recorded request share one database turn, so code using the same
    // mutex cannot store the message between them.
    auto exists = message_store::message_exists(*slot.connection, message_id);
    if (!exists) co_return std::unexpected(std::move(exists.error()));
    if (*exists) co_return false;
    record_discard_request(*state, message_id);
    co_return true;
  }
  // A sealed message may already have been posted, so it is withdrawn before its rows go. A
  // temporary failure returns here with the rows intact, which lets the user discard again; a
  // permanent one is logged and the local delete still happens.
  if (owner->sealed) {
    auto withdraw_call = withdraw_posted(state, message_id, owner->conversation_id);
    if (auto withdrawn = co_await std::move(withdraw_call); !withdrawn) {
      if (!core::is_permanent_failure(withdrawn.error())) co_return std::unexpected(std::move(withdrawn.error()));
      core::diag_logf("[outbox] discard of {}: cannot withdraw it ({}); removing it here", message_id,
                      withdrawn.error().display());
    }
  }
  // The database was not held during the withdrawal, so a new turn is taken and the connection
  // checked again before deleting.
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in());
  co_return delete_unsent_message_rows(*slot.connection, message_id);
}

// Turns a missing row into a MessageUnavailable error, so callers never have to handle an empty
// success.
asio::awaitable<CoreResult<message_store::MessageRow>> read_row_or_unavailable(std::shared_ptr<core::AppState> state,
                                                                const std::string& message_id) {
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in());
  auto row = message_store::read_message_row(*slot.connection, message_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return std::unexpected(CoreError::user_detail(core::CoreErrorCode::MessageUnavailable, "Message not found"));
  co_return std::move(**row);
}

}  // namespace

asio::awaitable<CoreResult<bool>> is_unsent_message(std::shared_ptr<core::AppState> state, std::string message_id) {
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in());
  auto row = message_store::read_message_row(*slot.connection, message_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  // A missing row and a row without a send_state both answer false, so false does not prove that
  // the message exists.
  co_return *row && (*row)->send_state.has_value();
}

asio::awaitable<CoreResult<bool>> discard_unsent_message(std::shared_ptr<core::AppState> state,
                                                         std::string message_id) {
  auto activity = activity_guard_enter(*state);
  auto lock_call = acquire_outbox_lock(state, message_id);
  auto lock = co_await std::move(lock_call);
  auto discard_call = discard_under_lock(state, message_id);
  // The outcome is kept as a value, errors included, so the lock is released on success and
  // failure alike before returning.
  auto outcome = co_await std::move(discard_call);
  auto release_call = release_outbox_lock(std::move(lock));
  co_await std::move(release_call);
  co_return outcome;
}

// There are three cases: an unsent message is sent again, a message with a queued edit has that
// edit delivered, and anything else still goes to send_with_retries, whose result is returned as
// it is.
asio::awaitable<CoreResult<message_store::MessageRow>> retry_message(std::shared_ptr<core::AppState> state, std::string message_id,
                                                      RetryOptions options) {
  auto activity = activity_guard_enter(*state, message_id);
  auto unsent_call = is_unsent_message(state, message_id);
  auto unsent = co_await std::move(unsent_call);
  if (!unsent) co_return std::unexpected(std::move(unsent.error()));
  if (!*unsent) {
    bool edit_queued = false;
    {
      auto& slot = *state->db();
      auto turn = co_await slot.mutex.lock();
      if (!slot.connection) co_return std::unexpected(not_signed_in());
      // The query selects a constant, so only the presence of a value matters: one means an edit
      // is waiting for this message. The turn ends with this block, so the database is not held
      // while the edit is delivered.
      auto queued = slot.connection->query_optional_integer(
          "SELECT 1 FROM outbox_edit WHERE target_message_id = ?1", {std::string_view(message_id)});
      if (!queued) co_return std::unexpected(std::move(queued.error()));
      edit_queued = queued->has_value();
    }
    if (edit_queued) {
      auto edit_call = deliver_pending_edit(state, message_id);
      if (auto sent = co_await std::move(edit_call); !sent) co_return std::unexpected(std::move(sent.error()));
      // The row is read again after delivery so the caller gets its stored state from after the
      // edit.
      auto read_call = read_row_or_unavailable(state, message_id);
      co_return co_await std::move(read_call);
    }
  }
  auto send_call = send_with_retries(state, message_id, std::nullopt, std::move(options));
  co_return co_await std::move(send_call);
}

}  // namespace venlox::engine::outbox
