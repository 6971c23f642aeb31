#pragma once
// Bodies of the bot administration commands: a group's bots, one bot with its hosts,
// deleting a bot and revoking one of its hosts. Decode, call the engine, encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::bots {

boost::asio::awaitable<Reply> get_bot(args::get_bot context);
boost::asio::awaitable<Reply> list_group_bots(args::list_group_bots context);
boost::asio::awaitable<Reply> delete_bot(args::delete_bot context);
boost::asio::awaitable<Reply> revoke_bot_host(args::revoke_bot_host context);

}  // namespace venlox::commands::bots
