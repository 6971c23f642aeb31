#pragma once
// Bodies of the group commands: groups, listings, membership and roles, and the look-up by
// slug. Decode, call the engine, encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::groups {

boost::asio::awaitable<Reply> create_group(args::create_group context);
boost::asio::awaitable<Reply> update_group(args::update_group context);
boost::asio::awaitable<Reply> delete_group(args::delete_group context);
boost::asio::awaitable<Reply> list_user_groups(args::list_user_groups context);
boost::asio::awaitable<Reply> list_user_groups_with_channels(args::list_user_groups_with_channels context);
boost::asio::awaitable<Reply> get_group_members(args::get_group_members context);
boost::asio::awaitable<Reply> set_member_role(args::set_member_role context);
boost::asio::awaitable<Reply> remove_member_from_group(args::remove_member_from_group context);
boost::asio::awaitable<Reply> leave_group(args::leave_group context);
boost::asio::awaitable<Reply> search_group_by_slug(args::search_group_by_slug context);

}  // namespace venlox::commands::groups
