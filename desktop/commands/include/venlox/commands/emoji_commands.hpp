#pragma once
// Bodies of the custom emoji commands: add one from a picked picture, list a group's and
// the usable ones, the local address of one picture, and removal with the collection of
// pictures no group uses any more.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::emoji {

boost::asio::awaitable<Reply> upload_group_emoji(args::upload_group_emoji context);
boost::asio::awaitable<Reply> list_group_emoji(args::list_group_emoji context);
boost::asio::awaitable<Reply> list_usable_emoji(args::list_usable_emoji context);
boost::asio::awaitable<Reply> get_emoji_url(args::get_emoji_url context);
boost::asio::awaitable<Reply> remove_group_emoji(args::remove_group_emoji context);

}  // namespace venlox::commands::emoji
