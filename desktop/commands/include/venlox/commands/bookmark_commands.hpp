#pragma once
// Bodies of the saved-message and message-link commands: decode, call the engine, encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::bookmarks {

boost::asio::awaitable<Reply> list_saved_messages(args::list_saved_messages context);
boost::asio::awaitable<Reply> toggle_saved_message(args::toggle_saved_message context);
boost::asio::awaitable<Reply> unsave_message(args::unsave_message context);
boost::asio::awaitable<Reply> resolve_message_permalink(args::resolve_message_permalink context);

}  // namespace venlox::commands::bookmarks
