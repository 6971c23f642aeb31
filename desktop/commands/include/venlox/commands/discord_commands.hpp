#pragma once
// Bodies of the Discord bridge's setup commands: whether the relay service answers, beginning
// a setup in a channel the bridge bot reads, and the setup's status. Decode, call the
// engine, encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::discord {

boost::asio::awaitable<Reply> discord_bridge_available(args::discord_bridge_available context);
boost::asio::awaitable<Reply> discord_bridge_begin(args::discord_bridge_begin context);
boost::asio::awaitable<Reply> discord_bridge_status(args::discord_bridge_status context);

}  // namespace venlox::commands::discord
