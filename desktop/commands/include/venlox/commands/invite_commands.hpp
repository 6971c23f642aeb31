/*
 * Declares the command functions in three sets, for invites, invite links and join requests, which
 * share one shape: an argument record in, an awaitable Reply out. A failure travels as the text
 * inside the Reply, so a caller must test it before reading the JSON value.
 */
#pragma once
// Bodies of the invite, invite-link and join-request commands. Decode, call the engine,
// encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::invites {

// The record is passed by value so that a coroutine body owns it across suspensions; a reference
// could dangle once the caller's object is gone.
boost::asio::awaitable<Reply> send_group_invite(args::send_group_invite context);
boost::asio::awaitable<Reply> accept_group_invite(args::accept_group_invite context);
boost::asio::awaitable<Reply> decline_group_invite(args::decline_group_invite context);
boost::asio::awaitable<Reply> revoke_group_invite(args::revoke_group_invite context);
boost::asio::awaitable<Reply> list_group_invites(args::list_group_invites context);
boost::asio::awaitable<Reply> get_pending_invites(args::get_pending_invites context);

boost::asio::awaitable<Reply> create_group_invite_link(args::create_group_invite_link context);
boost::asio::awaitable<Reply> list_group_invite_links(args::list_group_invite_links context);
boost::asio::awaitable<Reply> revoke_group_invite_link(args::revoke_group_invite_link context);
boost::asio::awaitable<Reply> preview_group_invite_link(args::preview_group_invite_link context);
boost::asio::awaitable<Reply> redeem_group_invite_link(args::redeem_group_invite_link context);

// An awaitable that is dropped without being awaited or spawned leaves its coroutine body unrun.
boost::asio::awaitable<Reply> request_group_access(args::request_group_access context);
boost::asio::awaitable<Reply> get_my_join_request(args::get_my_join_request context);
boost::asio::awaitable<Reply> get_group_join_requests(args::get_group_join_requests context);
boost::asio::awaitable<Reply> approve_join_request(args::approve_join_request context);
boost::asio::awaitable<Reply> reject_join_request(args::reject_join_request context);

}  // namespace venlox::commands::invites
