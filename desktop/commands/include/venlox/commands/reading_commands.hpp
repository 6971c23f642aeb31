#pragma once
// Bodies of the message reading commands: the conversation pages, threads and last
// messages, and the receipts (who received and read, marking read). Decode, call the
// engine's reads, encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::reading {

boost::asio::awaitable<Reply> read_channel_messages(args::read_channel_messages context);
boost::asio::awaitable<Reply> read_dm_messages(args::read_dm_messages context);
boost::asio::awaitable<Reply> read_messages_after(args::read_messages_after context);
boost::asio::awaitable<Reply> read_messages_around(args::read_messages_around context);
boost::asio::awaitable<Reply> list_thread_summaries(args::list_thread_summaries context);
boost::asio::awaitable<Reply> read_thread_messages(args::read_thread_messages context);
boost::asio::awaitable<Reply> read_last_messages(args::read_last_messages context);
boost::asio::awaitable<Reply> get_conversation_receipts(args::get_conversation_receipts context);
boost::asio::awaitable<Reply> mark_messages_read(args::mark_messages_read context);

}  // namespace venlox::commands::reading
