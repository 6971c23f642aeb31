#pragma once
// Bodies of the read-state commands: mark a conversation read, count the unread messages,
// and bring the read positions in line with the user's other devices.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::read_state {

boost::asio::awaitable<Reply> mark_conversation_read(args::mark_conversation_read context);
boost::asio::awaitable<Reply> get_unread_counts(args::get_unread_counts context);
boost::asio::awaitable<Reply> refresh_read_cursors(args::refresh_read_cursors context);

}  // namespace venlox::commands::read_state
