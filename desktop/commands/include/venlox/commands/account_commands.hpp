#pragma once
// Bodies of the sign-in and account commands: decode, call the engine, encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::account {

boost::asio::awaitable<Reply> request_otp(args::request_otp context);
boost::asio::awaitable<Reply> verify_otp(args::verify_otp context);
boost::asio::awaitable<Reply> get_session(args::get_session context);
// The last active account from the accounts index alone, or null: the returning user's PIN
// page is drawn from it before get_session's checks answer.
boost::asio::awaitable<Reply> peek_last_account(args::peek_last_account context);
boost::asio::awaitable<Reply> list_known_accounts(args::list_known_accounts context);
boost::asio::awaitable<Reply> get_device_id(args::get_device_id context);
boost::asio::awaitable<Reply> list_user_devices(args::list_user_devices context);
boost::asio::awaitable<Reply> is_current_device_registered(args::is_current_device_registered context);
boost::asio::awaitable<Reply> revoke_device(args::revoke_device context);
boost::asio::awaitable<Reply> logout(args::logout context);
boost::asio::awaitable<Reply> wipe_local_data(args::wipe_local_data context);
boost::asio::awaitable<Reply> delete_account(args::delete_account context);
boost::asio::awaitable<Reply> request_email_change_otp(args::request_email_change_otp context);
boost::asio::awaitable<Reply> verify_email_change(args::verify_email_change context);

}  // namespace venlox::commands::account
