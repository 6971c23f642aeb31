#pragma once
// Bodies of the vault commands: list, pin, edit and delete entries, and the send queue's
// save, retry and discard of a new note.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::vault {

boost::asio::awaitable<Reply> get_vault_messages(args::get_vault_messages context);
boost::asio::awaitable<Reply> set_vault_message_pinned(args::set_vault_message_pinned context);
boost::asio::awaitable<Reply> edit_vault_message(args::edit_vault_message context);
boost::asio::awaitable<Reply> delete_vault_message(args::delete_vault_message context);
boost::asio::awaitable<Reply> send_vault_message(args::send_vault_message context);
boost::asio::awaitable<Reply> retry_vault_message(args::retry_vault_message context);
boost::asio::awaitable<Reply> discard_unsent_vault_message(args::discard_unsent_vault_message context);

}  // namespace venlox::commands::vault
