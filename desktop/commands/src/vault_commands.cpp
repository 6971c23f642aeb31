/*
 * Carries the vault commands to the engine: listing, pinning, editing, deleting, sending, retrying
 * and discarding messages. Most bodies have one shape: copy the arguments into owned strings,
 * await one engine call, then reply with its failure or with the resulting entry as JSON. Sending
 * does more, because it first decodes the attachment list and checks the attachment paths against
 * the managed PathScope before the engine sees the request.
 */
#include "venlox/commands/vault_commands.hpp"

#include <fmt/core.h>

#include "venlox/core/state.hpp"
#include "venlox/desktop/pathscope.hpp"
#include "venlox/engine/vault/vault.hpp"
#include "venlox/engine/vault/vault_queue.hpp"

namespace venlox::commands::vault {

namespace asio = boost::asio;
namespace engine_vault = engine::vault;

asio::awaitable<Reply> get_vault_messages(args::get_vault_messages context) {
  auto list_call = engine_vault::list_vault_messages(context.managed<core::AppState>(), std::string(context.userId()));
  auto entries = co_await std::move(list_call);
  if (!entries) co_return failure(entries.error());
  co_return engine_vault::vault_entries_json(*entries);
}

asio::awaitable<Reply> set_vault_message_pinned(args::set_vault_message_pinned context) {
  auto pin_call = engine_vault::set_vault_message_pinned(context.managed<core::AppState>(), std::string(context.id()),
                                                         context.pinned(), std::string(context.userId()));
  auto entry = co_await std::move(pin_call);
  if (!entry) co_return failure(entry.error());
  co_return engine_vault::vault_entry_json(*entry);
}

asio::awaitable<Reply> edit_vault_message(args::edit_vault_message context) {
  auto edit_call = engine_vault::edit_vault_message(context.managed<core::AppState>(), std::string(context.id()),
                                                    std::string(context.newContent()), std::string(context.userId()));
  auto entry = co_await std::move(edit_call);
  if (!entry) co_return failure(entry.error());
  co_return engine_vault::vault_entry_json(*entry);
}

asio::awaitable<Reply> delete_vault_message(args::delete_vault_message context) {
  auto delete_call = engine_vault::delete_vault_message(context.managed<core::AppState>(), std::string(context.id()),
                                                        std::string(context.userId()));
  // Success brings no entry back, so the reply is null.
  if (auto deleted = co_await std::move(delete_call); !deleted) co_return failure(deleted.error());
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> send_vault_message(args::send_vault_message context) {
  engine_vault::SendVaultRequest request{.user_id = std::string(context.userId()),
                                         .content = std::string(context.content())};
  // Without an id from the caller, message_id keeps the default of the request type.
  if (auto v = context.messageId()) request.message_id = std::string(*v);
  // A missing list and an explicit JSON null both mean no attachments. Any other value has to be
  // an array, so an object such as {} ends in the error reply.
  if (const ordered_json* list = context.attachments(); list && !list->is_null()) {
    if (!list->is_array())
      co_return std::unexpected(std::string("invalid args `attachments` for command `send_vault_message`: expected an array"));
    for (const auto& item : *list) {
      // The first item that cannot be read ends the command, and its reason is put into the reply;
      // nothing has been sent by then.
      auto attachment = engine::outbox::read_outgoing_attachment(item);
      if (!attachment)
        co_return std::unexpected(
            fmt::format("invalid args `attachments` for command `send_vault_message`: {}", attachment.error()));
      request.attachments.push_back(std::move(*attachment));
    }
  }
  auto scope = context.managed<desktop::PathScope>();
  // This loop has to stay ahead of the send call. If the second of three paths is refused, the
  // whole command fails and none of the attachments reaches the engine. An attachment without a
  // path has nothing to compare with the scope and is passed over.
  for (const auto& attachment : request.attachments) {
    if (!attachment.path) continue;
    if (auto allowed = scope->check(*attachment.path, "send_vault_message"); !allowed)
      co_return failure(allowed.error());
  }
  // The request is moved into the engine here, so it must not be read after this line.
  auto send_call = engine_vault::run_send_vault_message(context.managed<core::AppState>(), std::move(request));
  auto entry = co_await std::move(send_call);
  if (!entry) co_return failure(entry.error());
  co_return engine_vault::vault_entry_json(*entry);
}

asio::awaitable<Reply> retry_vault_message(args::retry_vault_message context) {
  auto retry_call = engine_vault::retry_vault_message(context.managed<core::AppState>(), std::string(context.id()),
                                                      std::string(context.userId()));
  auto entry = co_await std::move(retry_call);
  if (!entry) co_return failure(entry.error());
  co_return engine_vault::vault_entry_json(*entry);
}

asio::awaitable<Reply> discard_unsent_vault_message(args::discard_unsent_vault_message context) {
  // Unlike the other commands on a single message, this one passes no user id.
  auto discard_call =
      engine_vault::discard_unsent_vault_message(context.managed<core::AppState>(), std::string(context.id()));
  auto discarded = co_await std::move(discard_call);
  if (!discarded) co_return failure(discarded.error());
  // The engine's own value becomes the reply, so the caller can tell its outcomes apart, where
  // deletion answers null.
  co_return ordered_json(*discarded);
}

}  // namespace venlox::commands::vault
