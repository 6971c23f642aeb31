/*
 * Declares the coroutine entry points for safety numbers, key-change notices, peer verifications
 * and push activity. Each takes its own argument record by value, so the record lives in the
 * coroutine frame while the body is suspended; a body starts only once its awaitable is awaited or
 * spawned.
 */
#pragma once
// Bodies of the contact-verification and push commands. Decode, call the engine, encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::safety {

boost::asio::awaitable<Reply> get_safety_number(args::get_safety_number context);
boost::asio::awaitable<Reply> set_contact_verified(args::set_contact_verified context);
boost::asio::awaitable<Reply> dismiss_key_change(args::dismiss_key_change context);
boost::asio::awaitable<Reply> list_key_change_notices(args::list_key_change_notices context);
boost::asio::awaitable<Reply> list_peer_verifications(args::list_peer_verifications context);
boost::asio::awaitable<Reply> refresh_verifications(args::refresh_verifications context);
boost::asio::awaitable<Reply> report_push_activity(args::report_push_activity context);

}  // namespace venlox::commands::safety
