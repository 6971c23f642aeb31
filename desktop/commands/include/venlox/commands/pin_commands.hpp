#pragma once
// Bodies of the PIN commands (unlock, lock, unlock state, set or change the PIN): decode,
// call the engine, encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::pin {

boost::asio::awaitable<Reply> set_pin(args::set_pin context);
boost::asio::awaitable<Reply> unlock(args::unlock context);
boost::asio::awaitable<Reply> lock(args::lock context);
boost::asio::awaitable<Reply> get_unlock_state(args::get_unlock_state context);
// The auto-lock period and the activity that restarts its idle time.
boost::asio::awaitable<Reply> set_auto_lock_timeout(args::set_auto_lock_timeout context);
boost::asio::awaitable<Reply> report_user_activity(args::report_user_activity context);
// The message-retention setting of the unlocked account's database.
boost::asio::awaitable<Reply> get_message_retention(args::get_message_retention context);
boost::asio::awaitable<Reply> set_message_retention(args::set_message_retention context);

}  // namespace venlox::commands::pin
