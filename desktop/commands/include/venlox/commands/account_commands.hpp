#pragma once
// Bodies of the sign-in and account commands: decode, call the engine, encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::account {

boost::asio::awaitable<Reply> request_otp(args::request_otp context);
boost::asio::awaitable<Reply> verify_otp(args::verify_otp context);
boost::asio::awaitable<Reply> get_session(args::get_session context);
boost::asio::awaitable<Reply> list_known_accounts(args::list_known_accounts context);
boost::asio::awaitable<Reply> get_device_id(args::get_device_id context);

}  // namespace venlox::commands::account
