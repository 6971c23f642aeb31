#pragma once
// Bodies of the pinned-message commands: pin, unpin and list a conversation's pins.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::pinned_messages {

boost::asio::awaitable<Reply> pin_message(args::pin_message context);
boost::asio::awaitable<Reply> unpin_message(args::unpin_message context);
boost::asio::awaitable<Reply> list_pinned_messages(args::list_pinned_messages context);

}  // namespace venlox::commands::pinned_messages
