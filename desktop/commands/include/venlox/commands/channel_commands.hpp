#pragma once
// Bodies of the channel commands: channels, channel categories and their order, and a
// user's channel mutes. Decode, call the engine, encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::channels {

boost::asio::awaitable<Reply> create_channel(args::create_channel context);
boost::asio::awaitable<Reply> update_channel(args::update_channel context);
boost::asio::awaitable<Reply> delete_channel(args::delete_channel context);
boost::asio::awaitable<Reply> create_channel_category(args::create_channel_category context);
boost::asio::awaitable<Reply> rename_channel_category(args::rename_channel_category context);
boost::asio::awaitable<Reply> delete_channel_category(args::delete_channel_category context);
boost::asio::awaitable<Reply> move_channel_category(args::move_channel_category context);
boost::asio::awaitable<Reply> move_channel(args::move_channel context);
boost::asio::awaitable<Reply> set_channel_muted(args::set_channel_muted context);
boost::asio::awaitable<Reply> list_muted_channels(args::list_muted_channels context);

}  // namespace venlox::commands::channels
