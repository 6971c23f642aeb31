/*
 * Deletes a message at the delivery service and in the local database, and announces it to the
 * room. delete_message checks the acting user, discards a message that was never sent, and
 * otherwise locates it and takes the sender's or the admin's path. Both paths go to the service
 * first and tombstone the local row only once it has deleted the message or no longer has it;
 * attachments and the realtime event follow. The database lock covers only short local steps, so
 * each of them tests the connection anew.
 */
#include "venlox/engine/message_changes/message_delete.hpp"

#include <chrono>

#include "venlox/core/db/link_preview.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/delete_calls.hpp"
#include "venlox/core/ds/directory_group.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/core/ds/message_lookup.hpp"
#include "venlox/engine/messages/attachment_refs.hpp"
#include "venlox/engine/messages/delete_envelope.hpp"
#include "venlox/engine/messages/delete_token.hpp"
#include "venlox/engine/messages/opened_payload.hpp"
#include "venlox/engine/mls/db_timestamp.hpp"
#include "venlox/engine/outbox/unsent_recovery.hpp"
#include "venlox/engine/realtime/room_publish.hpp"
#include "venlox/engine/stores/message_store/incoming_rows.hpp"
#include "venlox/engine/stores/message_store/message_row.hpp"
#include "venlox/engine/stores/message_store/own_changes.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"
#include "engine_common.hpp"

namespace venlox::engine::message_changes {

namespace {

namespace asio = boost::asio;
using core::CoreError;
using core::CoreErrorCode;
using core::CoreResult;

struct Located {
  std::string sender_id;  // empty when only the delivery service knew the message
  std::string conversation_id;
};

// The local row is preferred because it also names the sender; the delivery service is asked only
// when there is none.
asio::awaitable<CoreResult<Located>> locate_message(std::shared_ptr<core::AppState> state,
                                                    const std::string& message_id) {
  {
    // The block ends the lock before the network calls below, so other database users need not
    // wait for the service.
    auto& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(not_signed_in());
    auto place = message_store::read_message_place(*slot.connection, message_id);
    if (!place) co_return std::unexpected(std::move(place.error()));
    if (*place) co_return Located{.sender_id = std::move((*place)->sender_id),
                                  .conversation_id = std::move((*place)->conversation_id)};
  }
  auto user_call = core::active_user_for_signing(state);
  auto user = co_await std::move(user_call);
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto lookup_call = core::ds_lookup_messages(
      state, core::MessageLookupRequest{.message_id = message_id, .user_id = *user, .reactions_for = {}});
  auto found = co_await std::move(lookup_call);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // The lookup itself can succeed without knowing the message; a missing conversation id is how
  // that shows.
  if (!found->conversation_id) {
    co_return std::unexpected(CoreError::user_detail(CoreErrorCode::MessageUnavailable, "Message not found"));
  }
  co_return Located{.sender_id = {}, .conversation_id = std::move(*found->conversation_id)};
}

// Attachments are collected one after another and the outcome of each is not looked at, so it
// cannot fail the deletion. Both callers have tombstoned the message and released the database
// lock by then.
asio::awaitable<void> collect_all(std::shared_ptr<core::AppState> state, const std::string& message_id,
                                  const std::vector<messages::AttachmentRef>& refs) {
  for (const auto& ref : refs) {
    auto collect_call = messages::collect_attachment(state, message_id, ref.hash);
    co_await std::move(collect_call);
  }
}

asio::awaitable<void> publish_deleted(std::shared_ptr<core::AppState> state, std::string room,
                                      nlohmann::ordered_json event, std::string_view log_kind) {
  auto publish_call = realtime::publish_room_event(state, room, std::move(event), "publish_deleted_message");
  // By now the message is deleted, so a failed publish is only logged; returning it would report a
  // finished deletion as failed.
  if (auto published = co_await std::move(publish_call); !published) {
    core::diag_logf("[realtime] delete_message: publish to {} {}: {}", log_kind, room, published.error().display());
  }
}

// The own message's tombstone and the references to collect (content order, then the
// preview image).
asio::awaitable<CoreResult<std::vector<messages::AttachmentRef>>> tombstone_own(std::shared_ptr<core::AppState> state,
                                                                      const std::string& message_id,
                                                                      const std::string& user_id) {
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in());
  auto& db = *slot.connection;
  // Content and preview are read before the tombstone changes the row, since the attachment hashes
  // and keys come from them. One lock spans the read and the write, so no other holder of the
  // mutex can alter the row in between.
  auto read = message_store::read_content_and_preview(db, message_id, user_id);
  if (!read) co_return std::unexpected(std::move(read.error()));
  std::optional<std::string> content;
  std::optional<std::string> preview;
  if (*read) {
    content = std::move((*read)->content);
    preview = std::move((*read)->link_preview);
  }
  const std::string deleted_at = deletion_time_now();
  auto changed = message_store::tombstone_own_message(db, message_id, user_id, deleted_at);
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  // The update matches on both message and user, so a count of 0 covers a missing row as well as
  // another sender. In delete_own the service has already been asked to delete by this point; the
  // error then skips collection and the event.
  if (*changed == 0) {
    co_return std::unexpected(
        CoreError::user_detail(CoreErrorCode::MessageUnavailable, "Message not found or you are not the sender"));
  }
  std::vector<messages::AttachmentRef> refs = messages::attachment_refs_from_content(content.value_or(std::string()));
  if (preview) {
    // A preview that does not parse, or has no image, adds no reference and does not stop the
    // deletion.
    if (auto parsed = core::db::parse_link_preview(*preview); parsed && parsed->image) {
      refs.push_back(messages::AttachmentRef{.hash = parsed->image->hash, .key = parsed->image->key});
    }
  }
  co_return refs;
}

// The order decides what a failure leaves behind. If the redaction cannot be sent, nothing has
// been deleted yet. If the service then refuses the delete, the redaction is already out but the
// local row is untouched, so the user still sees the message and can try again.
asio::awaitable<CoreResult<void>> delete_own(std::shared_ptr<core::AppState> state, const std::string& message_id,
                                             const std::string& conversation_id, const std::string& user_id) {
  auto send_call = messages::seal_and_send_delete(state, conversation_id, messages::write_redaction_payload(message_id), "send_redaction");
  auto sent = co_await std::move(send_call);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto token = co_await messages::delete_capability_for(*state, message_id);
  auto delete_call = post_delete_tolerating_gone(state, core::MessageDeleteRequest{.message_id = message_id,
                                                                                    .conversation_id = conversation_id,
                                                                                    .msg_sender_id = user_id,
                                                                                    .actor_id = user_id,
                                                                                    .delete_token = std::move(token)});
  if (auto deleted = co_await std::move(delete_call); !deleted) co_return std::unexpected(std::move(deleted.error()));

  auto tombstone_call = tombstone_own(state, message_id, user_id);
  auto refs = co_await std::move(tombstone_call);
  if (!refs) co_return std::unexpected(std::move(refs.error()));
  auto collect_call = collect_all(state, message_id, *refs);
  co_await std::move(collect_call);
  // The event goes to the room of the key that the redaction was sealed under. If that differs
  // from the conversation id, the message belongs to a channel and the event is flagged so.
  const std::string room = sent->pre_seal.mls_key;
  const bool channel = room != conversation_id;
  auto publish_call = publish_deleted(state, room, realtime::message_event("deleted_message", conversation_id, message_id, channel), "room");
  co_await std::move(publish_call);
  co_return CoreResult<void>{};
}

// Removes a message that was not found to be the user's own. The role is fetched from the
// directory on each call, and the refusals go from general to specific: no such group means only
// the sender may delete, then comes a user who is not authorised in the group, then a member who
// is not an admin. Unlike delete_own, this path sends no redaction and passes no delete token.
asio::awaitable<CoreResult<void>> delete_as_admin(std::shared_ptr<core::AppState> state,
                                                  const std::string& message_id, const Located& located,
                                                  const std::string& user_id) {
  auto role_call = core::fetch_directory_group(state, located.conversation_id, user_id);
  auto role = co_await std::move(role_call);
  if (!role) co_return std::unexpected(std::move(role.error()));
  if (!role->exists) {
    co_return std::unexpected(
        CoreError::user_detail(CoreErrorCode::SenderOnlyDelete, "only the sender can delete this message"));
  }
  if (!role->authorized) co_return std::unexpected(CoreError::user(CoreErrorCode::NotGroupMember));
  // The role is optional; an absent one compares unequal to "admin" and is refused too.
  if (role->role != std::optional<std::string>("admin")) {
    co_return std::unexpected(CoreError::user_detail(CoreErrorCode::GroupAdminOnly,
                                                     "only group admins can delete other members' messages"));
  }
  // The sender id is empty here if only the delivery service knew the message.
  auto delete_call = post_delete_tolerating_gone(state, core::MessageDeleteRequest{.message_id = message_id,
                                                                                    .conversation_id = located.conversation_id,
                                                                                    .msg_sender_id = located.sender_id,
                                                                                    .actor_id = user_id,
                                                                                    .delete_token = std::nullopt});
  if (auto deleted = co_await std::move(delete_call); !deleted) co_return std::unexpected(std::move(deleted.error()));

  std::vector<messages::AttachmentRef> refs;
  {
    auto& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(not_signed_in());
    // Read before the tombstone for the same reason as in tombstone_own.
    auto content = message_store::read_content(*slot.connection, message_id);
    if (!content) co_return std::unexpected(std::move(content.error()));
    const std::string deleted_at = deletion_time_now();
    // The count is not tested, in contrast to tombstone_own: a message known only to the service
    // has no local row, and that must not fail a deletion the service has carried out.
    auto changed = message_store::tombstone_message(*slot.connection, message_id, deleted_at, std::nullopt);
    if (!changed) co_return std::unexpected(std::move(changed.error()));
    if (*content) refs = messages::attachment_refs_from_content(**content);
  }
  auto collect_call = collect_all(state, message_id, refs);
  co_await std::move(collect_call);
  // The room is the group id that the directory returned, which need not equal the conversation id
  // carried in the event.
  auto publish_call = publish_deleted(state, role->group_id, realtime::message_event("deleted_message", located.conversation_id, message_id, true),
                                      "group");
  co_await std::move(publish_call);
  co_return CoreResult<void>{};
}

}  // namespace

// The user id comes from the caller, so it is compared with the account that is really signed in
// before anything is done in its name. The connection is tested first, which gives a signed-out
// caller the plain sign-in error.
asio::awaitable<CoreResult<void>> require_signed_in_user(std::shared_ptr<core::AppState> state,
                                                         const std::string& user_id) {
  {
    auto& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(not_signed_in());
  }
  // This is the last use of state; the slot reference and its lock, which depend on it, ended with
  // the block above.
  auto user_call = core::active_user_for_signing(std::move(state));
  auto signed_in = co_await std::move(user_call);
  if (!signed_in) co_return std::unexpected(std::move(signed_in.error()));
  if (*signed_in != user_id) {
    co_return std::unexpected(
        CoreError::user_detail(CoreErrorCode::MessageUnavailable, "you can only act as the signed-in user"));
  }
  co_return CoreResult<void>{};
}

std::string deletion_time_now() { return mls::to_rfc3339(std::chrono::system_clock::now()); }

asio::awaitable<CoreResult<void>> post_delete_tolerating_gone(std::shared_ptr<core::AppState> state,
                                                              core::MessageDeleteRequest request) {
  // Copied because request is moved away in the next statement and the log line still needs the
  // id.
  const std::string message_id = request.message_id;
  auto delete_call = core::ds_delete_message(std::move(state), std::move(request));
  auto deleted = co_await std::move(delete_call);
  if (deleted) co_return deleted;
  const auto* refused = deleted.error().downcast<core::DsRefused>();
  // Only a refusal with 404 or 410 counts as done. Any other status, such as 403, and any error
  // that is not a DsRefused, such as a lost connection, goes back to the caller. This lets a
  // repeated delete finish its local part when an earlier attempt got no further than the service.
  if (!refused || (refused->status != 404 && refused->status != 410)) co_return deleted;
  core::diag_logf("[delete_message] {} is already gone from the delivery service ({}); deleting it here", message_id,
                  deleted.error().display());
  co_return CoreResult<void>{};
}

// Both ids are taken by value so that this coroutine's frame owns them; the helpers hold
// references to them while suspended.
asio::awaitable<CoreResult<void>> delete_message(std::shared_ptr<core::AppState> state, std::string message_id,
                                                 std::string user_id) {
  auto actor_call = require_signed_in_user(state, user_id);
  if (auto actor = co_await std::move(actor_call); !actor) co_return actor;

  // This must come before locate_message: an unsent message is dropped from the outbox, and the
  // function returns without a redaction, a service delete or an event.
  auto unsent_call = outbox::is_unsent_message(state, message_id);
  auto unsent = co_await std::move(unsent_call);
  if (!unsent) co_return std::unexpected(std::move(unsent.error()));
  if (*unsent) {
    auto discard_call = outbox::discard_unsent_message(state, message_id);
    auto discarded = co_await std::move(discard_call);
    if (!discarded) co_return std::unexpected(std::move(discarded.error()));
    co_return CoreResult<void>{};
  }

  auto locate_call = locate_message(state, message_id);
  auto located = co_await std::move(locate_call);
  if (!located) co_return std::unexpected(std::move(located.error()));
  // The sender id is empty when only the service knew the message, so such a message takes the
  // admin path even if this user wrote it.
  if (located->sender_id == user_id) {
    auto own_call = delete_own(state, message_id, located->conversation_id, user_id);
    co_return co_await std::move(own_call);
  }
  auto admin_call = delete_as_admin(state, message_id, *located, user_id);
  co_return co_await std::move(admin_call);
}

}  // namespace venlox::engine::message_changes
