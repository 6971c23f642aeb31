#include "venlox/engine/outbox/edit_drain.hpp"

#include "venlox/api/ulid.hpp"
#include "venlox/core/db/message_row.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/edit_calls.hpp"
#include "venlox/engine/attachments/link_preview_upload.hpp"
#include "venlox/engine/messages/attachment_refs.hpp"
#include "venlox/engine/messages/delete_envelope.hpp"
#include "venlox/engine/messages/delete_token.hpp"
#include "venlox/engine/outbox/edit_outbox.hpp"
#include "venlox/engine/messages/framed_plaintext.hpp"
#include "venlox/engine/messages/mentions.hpp"
#include "venlox/engine/outbox/outbox_bookkeeping.hpp"
#include "venlox/engine/outbox/outbox_claims.hpp"
#include "venlox/engine/outbox/outbox_send.hpp"
#include "venlox/engine/realtime/room_publish.hpp"
#include "venlox/engine/stores/message_store/message_row.hpp"
#include "venlox/engine/stores/message_store/own_changes.hpp"
#include "engine_common.hpp"

namespace venlox::engine::outbox {

namespace {

namespace asio = boost::asio;
using core::CoreError;
using core::CoreErrorCode;
using core::CoreResult;

// One step on the database under its slot; no database is not_signed_in.
template <class F>
asio::awaitable<std::invoke_result_t<F, core::db::Connection&>> with_db(core::AppState& state, F step) {
  auto& slot = *state.db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in());
  co_return step(*slot.connection);
}

enum class Prepared { send, done };

// Steps 1 to 3: what the queued edit needs before sending, or that nothing is left to do.
asio::awaitable<CoreResult<std::pair<Prepared, QueuedEdit>>> prepare(std::shared_ptr<core::AppState> state,
                                                                     const std::string& target,
                                                                     const outbox::RetryOptions& retry) {
  using Outcome = CoreResult<std::pair<Prepared, QueuedEdit>>;
  auto loaded_call = with_db(*state, [&](core::db::Connection& db) { return load_queued_edit(db, target); });
  auto loaded = co_await std::move(loaded_call);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded) co_return Outcome(std::pair{Prepared::done, QueuedEdit{}});
  QueuedEdit edit = std::move(**loaded);

  auto gone_call = with_db(*state, [&](core::db::Connection& db) { return message_store::message_gone(db, target); });
  auto gone = co_await std::move(gone_call);
  if (!gone) co_return std::unexpected(std::move(gone.error()));
  if (*gone) {
    auto dropped_call = with_db(*state, [&](core::db::Connection& db) { return drop_queued_edit(db, target); });
    auto dropped = co_await std::move(dropped_call);
    if (!dropped) co_return std::unexpected(std::move(dropped.error()));
    co_return Outcome(std::pair{Prepared::done, std::move(edit)});
  }

  auto row_call = with_db(*state, [&](core::db::Connection& db) { return message_store::read_message_row(db, target); });
  auto row = co_await std::move(row_call);
  if (!row) co_return std::unexpected(std::move(row.error()));
  const std::optional<std::string> send_state = *row ? (*row)->send_state : std::nullopt;
  if (send_state == std::optional<std::string>("rejected")) {
    auto marked_call = with_db(*state, [&](core::db::Connection& db) {
      return mark_queued_edit(db, target, edit.envelope_id, "rejected");
    });
    auto marked = co_await std::move(marked_call);
    if (!marked) co_return std::unexpected(std::move(marked.error()));
    co_return std::unexpected(
        CoreError::user_detail(CoreErrorCode::MessageNotSentYet, "message has not been sent yet"));
  }
  // An edit of a message that has not gone out yet would name an envelope the service does
  // not hold: the message itself is delivered first, with the outbox's short bounded retry,
  // and whatever ends that retry ends the edit's delivery too.
  if (send_state == std::optional<std::string>("pending") || send_state == std::optional<std::string>("failed")) {
    auto deliver_call = outbox::send_with_retries(state, target, std::nullopt, retry);
    if (auto sent = co_await std::move(deliver_call); !sent) co_return std::unexpected(std::move(sent.error()));
  }
  co_return Outcome(std::pair{Prepared::send, std::move(edit)});
}

// Steps 4 to 19 on an edit that still stands; `edit` follows a re-key.
asio::awaitable<CoreResult<void>> send_edit(std::shared_ptr<core::AppState> state, QueuedEdit& edit,
                                            const EditDrainHooks& hooks) {
  if (outbox::update_required(*state)) co_return std::unexpected(CoreError::client_outdated());

  auto emoji_call = messages::filter_custom_emoji(edit.content, edit.sender_id, state);
  std::string resolved = co_await std::move(emoji_call);
  if (resolved != edit.content) {
    auto fresh = api::new_ulid();
    if (!fresh) co_return std::unexpected(CoreError::crypto("no random bytes for an envelope id"));
    auto rekeyed_call = with_db(*state, [&](core::db::Connection& db) {
      return rekey_queued_edit(db, edit.target_message_id, edit.envelope_id, *fresh, resolved);
    });
    auto rekeyed = co_await std::move(rekeyed_call);
    if (!rekeyed) co_return std::unexpected(std::move(rekeyed.error()));
    edit.envelope_id = std::move(*fresh);
    edit.content = std::move(resolved);
  }

  if (edit.link_preview) {
    auto upload_call = attachments::prepare_outgoing_attachments(state, edit.target_message_id, *edit.link_preview,
                                                                 edit.conversation_id);
    auto uploaded = co_await std::move(upload_call);
    if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
    if (*uploaded) edit.link_preview = std::move(**uploaded);
  }

  std::optional<core::db::LinkPreview> preview;
  if (edit.link_preview) preview = core::db::link_preview_for_message(*edit.link_preview, edit.content);
  auto plaintext = messages::frame_message_plaintext(edit.content, std::nullopt, preview, std::nullopt);
  if (!plaintext) co_return std::unexpected(std::move(plaintext.error()));

  messages::EnvelopeBinding binding{.conversation_id = edit.conversation_id,
                          .envelope_id = edit.envelope_id,
                          .kind = "edit",
                          .reply_to_id = std::nullopt,
                          .target_message_id = edit.target_message_id,
                          .sent_at = {}};
  auto seal_call =
      messages::seal_for_conversation(state, edit.conversation_id, edit.sender_id, *plaintext, "edit_message", binding);
  auto sealed = co_await std::move(seal_call);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  const std::string mls_key = sealed->pre_seal.mls_key;

  auto token = co_await messages::delete_capability_for(*state, edit.target_message_id);
  {
    auto& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (slot.connection) messages::remember_known_envelope(*slot.connection, edit.envelope_id, messages::KnownEnvelopeKind::own);
  }

  messages::SealedEnvelope envelope{.envelope_id = edit.envelope_id,
                          .conversation_id = edit.conversation_id,
                          .mls_key = mls_key,
                          .user_id = edit.sender_id,
                          .label = std::string(core::kEditMessagePath),
                          .plaintext = std::move(*plaintext),
                          .binding = std::move(binding),
                          .sealed = std::move(sealed->sealed),
                          .delete_token_hash = std::nullopt};
  const QueuedEdit posted = edit;
  messages::PostSealed post = [state, posted, token](const messages::SealedEnvelope& current)
      -> asio::awaitable<CoreResult<core::SendOutcome>> {
    auto edit_call = core::ds_edit_message(state, core::EditMessageRequest{.envelope_id = posted.envelope_id,
                                                                           .conversation_id = posted.conversation_id,
                                                                           .target_message_id = posted.target_message_id,
                                                                           .sender_id = posted.sender_id,
                                                                           .ciphertext = core::hex_lower(current.sealed.ciphertext),
                                                                           .sent_at = current.sealed.sent_at,
                                                                           .generation = current.sealed.generation,
                                                                           .epoch = current.sealed.epoch,
                                                                           .delete_token = token});
    co_return co_await std::move(edit_call);
  };
  auto post_call = messages::post_with_reseal(state, envelope, mls_key, messages::default_reseal_catch_up(), std::move(post));
  if (auto accepted = co_await std::move(post_call); !accepted) co_return std::unexpected(std::move(accepted.error()));
  if (hooks.after_accepted) {
    if (auto fault = hooks.after_accepted()) co_return std::unexpected(std::move(*fault));
  }

  auto applied_call = with_db(
      *state, [&](core::db::Connection& db) { return apply_delivered_edit(db, edit, envelope.sealed.sent_at); });
  auto applied = co_await std::move(applied_call);
  if (!applied) co_return std::unexpected(std::move(applied.error()));

  if (preview && preview->image) {
    auto register_call = messages::register_attachment_refs(
        state, edit.target_message_id, {messages::AttachmentRef{.hash = preview->image->hash, .key = preview->image->key}});
    co_await std::move(register_call);
  }
  if (applied->old_preview_image) {
    auto release_call =
        messages::release_attachment(state, "preview thumbnail", applied->old_preview_image->hash, edit.target_message_id);
    co_await std::move(release_call);
  }
  for (const auto& hash : applied->content_hashes) {
    auto release_call = messages::release_attachment(state, "attachment", hash, edit.target_message_id);
    co_await std::move(release_call);
  }

  const bool channel = mls_key != edit.conversation_id;
  auto publish_call = realtime::publish_room_event(state, mls_key, realtime::message_event("edited_message", edit.conversation_id,
                                                                                edit.target_message_id, channel),
                                                   "publish_edited_message");
  if (auto published = co_await std::move(publish_call); !published) {
    core::diag_logf("[realtime] edit_message: publish to {} {}: {}", channel ? "group" : "DM room", mls_key,
                    published.error().display());
  }
  co_return CoreResult<void>{};
}

}  // namespace

asio::awaitable<CoreResult<void>> deliver_queued_edit(std::shared_ptr<core::AppState> state,
                                                      std::string target_message_id, EditDrainHooks hooks) {
  auto prepare_call = prepare(state, target_message_id, hooks.retry);
  auto prepared = co_await std::move(prepare_call);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  if (prepared->first == Prepared::done) co_return CoreResult<void>{};
  QueuedEdit edit = std::move(prepared->second);

  auto send_call = send_edit(state, edit, hooks);
  auto sent = co_await std::move(send_call);
  if (sent) co_return sent;
  if (outbox::is_simulated_process_death(sent.error())) co_return sent;
  const std::string_view mark = core::is_permanent_failure(sent.error()) ? "rejected" : "failed";
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (slot.connection) {
    if (auto marked = mark_queued_edit(*slot.connection, edit.target_message_id, edit.envelope_id, mark); !marked) {
      core::diag_logf("[outbox] could not mark the edit of {} {}: {}", edit.target_message_id, mark,
                      marked.error().display());
    }
  }
  co_return sent;
}

asio::awaitable<CoreResult<void>> deliver_queued_edit_locked(std::shared_ptr<core::AppState> state,
                                                             std::string target_message_id, EditDrainHooks hooks) {
  auto lock_call = outbox::acquire_outbox_lock(state, std::string(kEditLockPrefix) + target_message_id);
  auto lock = co_await std::move(lock_call);
  auto deliver_call = deliver_queued_edit(state, std::move(target_message_id), std::move(hooks));
  auto delivered = co_await std::move(deliver_call);
  auto release_call = outbox::release_outbox_lock(std::move(lock));
  co_await std::move(release_call);
  co_return delivered;
}

}  // namespace venlox::engine::outbox
