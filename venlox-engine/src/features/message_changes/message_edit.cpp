/*
 * Changes the text of a message the signed-in user wrote, whether or not it has already gone out.
 * The coroutine at the end drives the flow: it checks the user, prepares the link preview, looks
 * at the row's send state and then picks one of two local steps. A message with no send state gets
 * a queued edit, while one with a send state is handled under its outbox lock and may be rewritten
 * in place. Database work runs under the slot mutex in short blocks, and the connection is checked
 * again in each one. Delivery comes last and is skipped when the row itself was rewritten.
 */
#include "venlox/engine/message_changes/message_edit.hpp"

#include "venlox/core/db/link_preview.hpp"
#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/process_context.hpp"
#include "venlox/core/server/directory.hpp"
#include "venlox/engine/messages/attachment_refs.hpp"
#include "venlox/engine/message_changes/message_delete.hpp"
#include "venlox/engine/outbox/outbox_claims.hpp"
#include "venlox/engine/stores/message_store/message_row.hpp"
#include "venlox/engine/stores/message_store/own_changes.hpp"

namespace venlox::engine::message_changes {

namespace {

namespace asio = boost::asio;
using core::CoreError;
using core::CoreErrorCode;
using core::CoreResult;

// One error covers a missing row, a deleted one, another user's message and a message of another
// conversation, so the caller cannot tell these cases apart.
CoreError unavailable() {
  return CoreError::user_detail(CoreErrorCode::MessageUnavailable,
                                "Message not found, already deleted, or you are not the sender");
}
CoreError not_sent_yet() {
  return CoreError::user_detail(CoreErrorCode::MessageNotSentYet, "message has not been sent yet");
}

// No prepared preview is a success holding an empty optional; an error comes back only when
// turning the preview into JSON fails.
CoreResult<std::optional<std::string>> preview_json(const std::optional<outbox::PreparedLinkPreview>& prepared) {
  if (!prepared) return std::nullopt;
  auto json = core::db::link_preview_to_json(prepared->preview);
  if (!json) return std::unexpected(std::move(json.error()));
  return std::move(*json);
}

std::optional<outbox::LinkPreviewThumbnail> thumbnail_of(const std::optional<outbox::PreparedLinkPreview>& prepared) {
  return prepared ? prepared->thumbnail : std::nullopt;
}

// The row's conversation must match the request too, so a message id paired with the wrong
// conversation is refused even for its own sender.
bool editable_by(const std::optional<message_store::EditTarget>& row, const EditRequest& request) {
  return row && row->sender_id == request.user_id && !row->deleted_at && row->conversation_id == request.conversation_id;
}

}  // namespace

bool content_has_attachments(const std::optional<std::string>& content) {
  return content && !messages::attachment_refs_from_content(*content).empty();
}

// The result tells the caller what is left to do: true means an edit was queued and has to be
// delivered, false means the stored message itself was changed and there is nothing more to send.
// The send state is read afresh here because it may have moved on since the caller's first look,
// which was made without the outbox lock.
CoreResult<bool> edit_unsent_message(core::db::Connection& db, const EditRequest& request,
                                     const std::optional<outbox::PreparedLinkPreview>& prepared) {
  auto row = message_store::read_edit_target(db, request.message_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!editable_by(*row, request)) return std::unexpected(unavailable());
  // Rows marked as link previews are left out of this check, since a preview image may be replaced
  // by the edit. Only other staged attachments, or attachments named in the content, block it.
  auto staged = db.query_optional_integer(
      "SELECT EXISTS(SELECT 1 FROM outbox_attachment WHERE message_id = ?1 AND link_preview = 0)",
      {std::string_view(request.message_id)});
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (staged->value_or(0) != 0 || content_has_attachments((*row)->content)) return std::unexpected(not_sent_yet());
  const auto written = preview_json(prepared);
  if (!written) return std::unexpected(written.error());
  const auto& json = *written;
  // An empty send state here means the message went out before the lock was obtained, so the edit
  // is queued with its thumbnail as for any sent message.
  if (!(*row)->send_state) {
    auto queued = outbox::store_queued_edit(db, request.conversation_id, request.message_id, request.user_id,
                                    request.new_content, thumbnail_of(prepared), json);
    if (!queued) return std::unexpected(std::move(queued.error()));
    return true;
  }
  if (*(*row)->send_state != "pending") return std::unexpected(not_sent_yet());
  // A pending message without its unsealed form can't be rewritten, so the edit is queued to
  // follow it. A new thumbnail is refused on this path, which is why the queued edit below passes
  // none.
  if (!(*row)->unsealed) {
    if (thumbnail_of(prepared)) return std::unexpected(not_sent_yet());
    auto queued = outbox::store_queued_edit(db, request.conversation_id, request.message_id, request.user_id,
                                    request.new_content, std::nullopt, json);
    if (!queued) return std::unexpected(std::move(queued.error()));
    return true;
  }
  // The new text and the new thumbnail belong together. Both writes sit inside one savepoint that
  // is committed only after both succeed, and every early return below leaves before the commit.
  auto savepoint = core::db::Savepoint::begin(db, "edit_unsent_message");
  if (!savepoint) return std::unexpected(std::move(savepoint.error()));
  auto changed =
      message_store::edit_unsealed_message(db, request.message_id, request.user_id, request.new_content, json);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // Zero changed rows means the update found nothing it could edit, so the caller gets an error
  // instead of a false success.
  if (*changed == 0) return std::unexpected(not_sent_yet());
  // When the edit has no thumbnail, an empty optional is still passed on, so the call runs for
  // edits without a preview as well.
  if (auto replaced = outbox::replace_link_preview_thumbnail(db, request.message_id, thumbnail_of(prepared)); !replaced)
    return std::unexpected(std::move(replaced.error()));
  if (auto committed = savepoint->commit(); !committed) return std::unexpected(std::move(committed.error()));
  return false;
}

// Handles only rows without a send state. If one is present, the edit is refused here rather than
// rerouted, because the caller does not hold the outbox lock on this path.
CoreResult<outbox::QueuedEdit> queue_message_edit(core::db::Connection& db, const EditRequest& request,
                                          const std::optional<outbox::PreparedLinkPreview>& prepared) {
  auto row = message_store::read_edit_target(db, request.message_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!editable_by(*row, request)) return std::unexpected(unavailable());
  if ((*row)->send_state) return std::unexpected(not_sent_yet());
  auto json = preview_json(prepared);
  if (!json) return std::unexpected(std::move(json.error()));
  return outbox::store_queued_edit(db, request.conversation_id, request.message_id, request.user_id, request.new_content,
                           thumbnail_of(prepared), std::move(*json));
}

// Takes its arguments by value because the coroutine outlives the call that starts it and uses
// them after several suspensions.
asio::awaitable<CoreResult<void>> edit_message(std::shared_ptr<core::AppState> state, EditRequest request,
                                               outbox::EditDrainHooks hooks) {
  auto actor_call = require_signed_in_user(state, request.user_id);
  if (auto actor = co_await std::move(actor_call); !actor) co_return actor;

  std::optional<outbox::PreparedLinkPreview> prepared;
  // The staged id is copied out so that the staged file can be removed once the local step has
  // run.
  std::optional<std::string> staged_image;
  if (request.link_preview) {
    auto prepare_call = outbox::prepare_link_preview_off_runtime(state, *request.link_preview, request.new_content);
    prepared = co_await std::move(prepare_call);
    if (request.link_preview->image) staged_image = request.link_preview->image->staged_id;
  }

  // This first look only chooses the path. A missing row counts as sent, and the queueing step
  // then reports it as unavailable.
  bool unsent = false;
  {
    auto& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(CoreError::user(CoreErrorCode::NotSignedIn));
    auto row = message_store::read_message_row(*slot.connection, request.message_id);
    if (!row) co_return std::unexpected(std::move(row.error()));
    unsent = *row && (*row)->send_state.has_value();
  }

  if (unsent) {
    // The outbox lock is taken before the database mutex and given back after it, so waiting for
    // the outbox never holds up other database users.
    auto lock_call = outbox::acquire_outbox_lock(state, request.message_id);
    auto lock = co_await std::move(lock_call);
    // Starts out as the signed-out error, which stands if the connection was closed while the lock
    // was awaited.
    CoreResult<bool> local = std::unexpected(CoreError::user(CoreErrorCode::NotSignedIn));
    {
      auto& slot = *state->db();
      auto turn = co_await slot.mutex.lock();
      if (slot.connection) local = edit_unsent_message(*slot.connection, request, prepared);
    }
    auto release_call = outbox::release_outbox_lock(std::move(lock));
    co_await std::move(release_call);
    if (staged_image) (void)core::remove_staged_attachment(state->process().staged(), *staged_image);
    if (!local) co_return std::unexpected(std::move(local.error()));
    // False means the row was rewritten in place, so no queued edit exists to deliver.
    if (!*local) co_return CoreResult<void>{};
  } else {
    CoreResult<outbox::QueuedEdit> local = std::unexpected(CoreError::user(CoreErrorCode::NotSignedIn));
    {
      auto& slot = *state->db();
      auto turn = co_await slot.mutex.lock();
      if (slot.connection) local = queue_message_edit(*slot.connection, request, prepared);
    }
    if (!local) co_return std::unexpected(std::move(local.error()));
    if (staged_image) (void)core::remove_staged_attachment(state->process().staged(), *staged_image);
  }
  auto deliver_call = outbox::deliver_queued_edit_locked(state, request.message_id, std::move(hooks));
  auto delivered = co_await std::move(deliver_call);
  // The edit is stored before any post and every outbox pass delivers it again, so a post
  // that got no answer (the connection failed) leaves it queued, as a send that cannot reach
  // the service leaves its message: the edit stands and the row's edit state says it has not
  // gone out yet. A refusal, or an answer the service gave, is still the command's error.
  if (!delivered && core::is_unanswered_request(delivered.error()) &&
      !outbox::is_simulated_process_death(delivered.error())) {
    core::diag_logf("[edit_message] the edit of {} is queued until the service answers: {}", request.message_id,
                    delivered.error().display());
    co_return CoreResult<void>{};
  }
  co_return delivered;
}

}  // namespace venlox::engine::message_changes
