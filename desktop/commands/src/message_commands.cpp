/*
 * Handles the window's calls to send, flush, retry, discard, edit and delete messages. Arguments
 * are copied into engine requests, and the engine's result becomes the reply or a failure. Sending
 * does the most work here: it reads the optional arguments, then checks attachment paths against
 * the path scope, and hands the request to the outbox only after both steps pass. The two
 * update-required commands just set or clear a mark through the engine.
 */
#include "venlox/commands/message_commands.hpp"

#include <fmt/core.h>

#include "venlox/core/state.hpp"
#include "venlox/desktop/pathscope.hpp"
#include "venlox/engine/message_changes/message_delete.hpp"
#include "venlox/engine/message_changes/message_edit.hpp"
#include "venlox/engine/outbox/outbox_bookkeeping.hpp"
#include "venlox/engine/outbox/outbox_flush.hpp"
#include "venlox/engine/outbox/send_message.hpp"
#include "venlox/engine/outbox/unsent_recovery.hpp"

namespace venlox::commands::messages {

namespace {

namespace asio = boost::asio;

// Builds the error as plain text instead of going through failure(). For example, key
// `attachments` with reason "expected an array" gives "invalid args `attachments` for command
// `send_message`: expected an array". The command name is fixed in the text, so other commands
// cannot reuse this helper as it is.
Reply argument_failure(std::string_view key, std::string_view reason) {
  return std::unexpected(fmt::format("invalid args `{}` for command `send_message`: {}", key, reason));
}

}  // namespace

asio::awaitable<Reply> new_message_id(args::new_message_id) {
  auto id = engine::outbox::new_message_id();
  if (!id) co_return failure(id.error());
  co_return ordered_json(*id);
}

asio::awaitable<Reply> send_message(args::send_message context) {
  // The request owns its strings, because it is moved into the engine call and should not lean on
  // the argument object.
  engine::outbox::SendMessageRequest request{.conversation_id = std::string(context.conversationId()),
                                             .sender_id = std::string(context.senderId()),
                                             .content = std::string(context.content())};
  // Optional fields are set only when given, so an absent argument stays distinct from an empty
  // text.
  if (auto v = context.replyToId()) request.reply_to_id = std::string(*v);
  if (auto v = context.threadId()) request.thread_id = std::string(*v);
  if (auto v = context.senderUsername()) request.sender_username = std::string(*v);
  if (auto v = context.messageId()) request.message_id = std::string(*v);
  // A missing argument and an explicit null both mean no attachments. Any other value that is not
  // an array is refused.
  if (const ordered_json* list = context.attachments(); list && !list->is_null()) {
    if (!list->is_array()) co_return argument_failure("attachments", "expected an array");
    for (const auto& item : *list) {
      auto attachment = engine::outbox::read_outgoing_attachment(item);
      // One unreadable entry fails the whole call. With three attachments and a bad second one,
      // the third is not read and nothing is sent.
      if (!attachment) co_return argument_failure("attachments", attachment.error());
      request.attachments.push_back(std::move(*attachment));
    }
  }
  if (const ordered_json* preview = context.linkPreview(); preview && !preview->is_null()) {
    auto draft = engine::outbox::read_link_preview_draft(*preview);
    // A preview that does not read also stops the send, but its error goes through failure() and
    // carries no argument name.
    if (!draft) co_return failure(draft.error());
    request.link_preview = std::move(*draft);
  }
  auto scope = context.managed<desktop::PathScope>();
  // This loop has to run before the request is moved into the send call. Attachments without a
  // path have nothing to check, and a single path outside the scope refuses the whole message.
  for (const auto& attachment : request.attachments) {
    if (!attachment.path) continue;
    if (auto allowed = scope->check(*attachment.path, "send_message"); !allowed) co_return failure(allowed.error());
  }
  auto state = context.managed<core::AppState>();
  auto send_call = engine::outbox::run_send_message(state, std::move(request));
  auto sent = co_await std::move(send_call);
  if (!sent) co_return failure(sent.error());
  co_return engine::outbox::message_row_reply(*sent);
}

// The reply is the summary of the flush as JSON, so the caller learns the outcome and not just
// that the call ended.
asio::awaitable<Reply> flush_outbox(args::flush_outbox context) {
  auto flush_call = engine::outbox::flush_outbox(context.managed<core::AppState>());
  auto summary = co_await std::move(flush_call);
  if (!summary) co_return failure(summary.error());
  co_return engine::outbox::flush_summary_json(*summary);
}

asio::awaitable<Reply> discard_unsent_message(args::discard_unsent_message context) {
  auto discard_call =
      engine::outbox::discard_unsent_message(context.managed<core::AppState>(), std::string(context.messageId()));
  auto discarded = co_await std::move(discard_call);
  if (!discarded) co_return failure(discarded.error());
  // The engine's value is passed on instead of null, so the window can act on what the discard
  // reported.
  co_return ordered_json(*discarded);
}

asio::awaitable<Reply> retry_message(args::retry_message context) {
  auto retry_call = engine::outbox::retry_message(context.managed<core::AppState>(), std::string(context.messageId()));
  auto row = co_await std::move(retry_call);
  if (!row) co_return failure(row.error());
  // Replies with the message row in the same form as send_message, so a caller can treat both
  // replies alike.
  co_return engine::outbox::message_row_reply(*row);
}

// There is nothing to await and no error to report: the engine call takes the state by reference,
// and the reply is null in every case. clear_update_required works the same way.
asio::awaitable<Reply> mark_update_required(args::mark_update_required context) {
  engine::outbox::mark_update_required(*context.managed<core::AppState>());
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> clear_update_required(args::clear_update_required context) {
  engine::outbox::clear_update_required(*context.managed<core::AppState>());
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> edit_message(args::edit_message context) {
  engine::message_changes::EditRequest request{.conversation_id = std::string(context.conversationId()),
                                        .message_id = std::string(context.messageId()),
                                        .user_id = std::string(context.userId()),
                                        .new_content = std::string(context.newContent()),
                                        .link_preview = std::nullopt};
  // With a missing or null preview, link_preview stays nullopt and the edit request carries none.
  // A preview that is given but does not read fails the edit before the engine is called.
  if (const ordered_json* preview = context.linkPreview(); preview && !preview->is_null()) {
    auto draft = engine::outbox::read_link_preview_draft(*preview);
    if (!draft) co_return failure(draft.error());
    request.link_preview = std::move(*draft);
  }
  auto edit_call = engine::message_changes::edit_message(context.managed<core::AppState>(), std::move(request));
  // Only success or failure matters here, so the result lives just inside the `if` and the reply
  // is null.
  if (auto edited = co_await std::move(edit_call); !edited) co_return failure(edited.error());
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> delete_message(args::delete_message context) {
  auto delete_call = engine::message_changes::delete_message(context.managed<core::AppState>(),
                                                      std::string(context.messageId()), std::string(context.userId()));
  if (auto deleted = co_await std::move(delete_call); !deleted) co_return failure(deleted.error());
  co_return ordered_json(nullptr);
}

}  // namespace venlox::commands::messages
