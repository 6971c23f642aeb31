#pragma once
// Bodies of the bot administration commands: a group's bots, one bot with its hosts,
// deleting a bot and revoking one of its hosts; a group's Apps, one bot's App, approving it,
// the commands the Apps offer; pairing a bot host: previewing a code's App, creating the bot,
// adding a host. Decode, call the engine, encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::bots {

boost::asio::awaitable<Reply> get_bot(args::get_bot context);
boost::asio::awaitable<Reply> list_group_bots(args::list_group_bots context);
boost::asio::awaitable<Reply> delete_bot(args::delete_bot context);
boost::asio::awaitable<Reply> revoke_bot_host(args::revoke_bot_host context);
boost::asio::awaitable<Reply> list_group_apps(args::list_group_apps context);
boost::asio::awaitable<Reply> get_bot_app(args::get_bot_app context);
boost::asio::awaitable<Reply> approve_bot_app(args::approve_bot_app context);
boost::asio::awaitable<Reply> list_group_commands(args::list_group_commands context);
boost::asio::awaitable<Reply> send_command_request(args::send_command_request context);
boost::asio::awaitable<Reply> preview_bot_pairing(args::preview_bot_pairing context);
boost::asio::awaitable<Reply> create_bot(args::create_bot context);
boost::asio::awaitable<Reply> add_bot_host(args::add_bot_host context);

}  // namespace venlox::commands::bots
