#pragma once
// Bodies of the commands that add a device by link code or device offer, and of the
// Secret Key recovery and identity reset: decode, call the engine, encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::enrollment {

boost::asio::awaitable<Reply> create_device_link(args::create_device_link context);
boost::asio::awaitable<Reply> claim_device_link(args::claim_device_link context);
boost::asio::awaitable<Reply> await_device_link(args::await_device_link context);
boost::asio::awaitable<Reply> approve_device_link(args::approve_device_link context);
boost::asio::awaitable<Reply> cancel_device_link(args::cancel_device_link context);
boost::asio::awaitable<Reply> create_device_offer(args::create_device_offer context);
boost::asio::awaitable<Reply> await_device_offer(args::await_device_offer context);
boost::asio::awaitable<Reply> cancel_device_offer(args::cancel_device_offer context);
boost::asio::awaitable<Reply> recover_with_secret_key(args::recover_with_secret_key context);
boost::asio::awaitable<Reply> reset_identity_and_recover(args::reset_identity_and_recover context);

}  // namespace venlox::commands::enrollment
