#pragma once
// Bodies of the sending commands (a new message id, send a message), of the outbox's
// recovery (flush, discard or retry an unsent message), of edits and deletes, and of the
// update-required flag that stops sends: decode, call the engine, encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::messages {

boost::asio::awaitable<Reply> new_message_id(args::new_message_id context);
boost::asio::awaitable<Reply> send_message(args::send_message context);
boost::asio::awaitable<Reply> flush_outbox(args::flush_outbox context);
boost::asio::awaitable<Reply> discard_unsent_message(args::discard_unsent_message context);
boost::asio::awaitable<Reply> retry_message(args::retry_message context);
boost::asio::awaitable<Reply> mark_update_required(args::mark_update_required context);
boost::asio::awaitable<Reply> clear_update_required(args::clear_update_required context);
boost::asio::awaitable<Reply> edit_message(args::edit_message context);
boost::asio::awaitable<Reply> delete_message(args::delete_message context);

}  // namespace venlox::commands::messages
