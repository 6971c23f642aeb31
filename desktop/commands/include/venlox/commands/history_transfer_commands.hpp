#pragma once
// Bodies of the commands that copy the message history between two devices of the account:
// decode, call the engine, encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::history_transfer {

boost::asio::awaitable<Reply> list_history_transfer_sources(args::list_history_transfer_sources context);
boost::asio::awaitable<Reply> request_history_transfer(args::request_history_transfer context);
boost::asio::awaitable<Reply> list_pending_history_transfer_requests(
    args::list_pending_history_transfer_requests context);
boost::asio::awaitable<Reply> approve_history_transfer(args::approve_history_transfer context);
boost::asio::awaitable<Reply> decline_history_transfer(args::decline_history_transfer context);
boost::asio::awaitable<Reply> run_history_transfer(args::run_history_transfer context);
boost::asio::awaitable<Reply> list_history_transfers(args::list_history_transfers context);
boost::asio::awaitable<Reply> cancel_history_transfer(args::cancel_history_transfer context);

}  // namespace venlox::commands::history_transfer
