/*
 * Declares one function per command, each taking its own argument record by value and giving an
 * awaitable Reply, which holds either the JSON result or a failure text. Calling a function only
 * creates the awaitable; a coroutine body starts to run when that is awaited or spawned.
 */
#pragma once
// Bodies of the direct-message, block and report commands. Decode, call the engine, encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::dms {

boost::asio::awaitable<Reply> create_dm_channel(args::create_dm_channel context);
boost::asio::awaitable<Reply> accept_dm_request(args::accept_dm_request context);
boost::asio::awaitable<Reply> leave_dm_channel(args::leave_dm_channel context);
boost::asio::awaitable<Reply> get_dm_channel(args::get_dm_channel context);
boost::asio::awaitable<Reply> list_dm_channels(args::list_dm_channels context);
boost::asio::awaitable<Reply> list_dm_requests(args::list_dm_requests context);
boost::asio::awaitable<Reply> block_user(args::block_user context);
boost::asio::awaitable<Reply> unblock_user(args::unblock_user context);
boost::asio::awaitable<Reply> list_blocked_users(args::list_blocked_users context);
boost::asio::awaitable<Reply> report_user(args::report_user context);

}  // namespace venlox::commands::dms
