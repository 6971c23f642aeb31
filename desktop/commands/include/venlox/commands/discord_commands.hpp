#pragma once
// Bodies of the Discord bridge's setup commands (whether the relay service answers, beginning
// a setup in a channel the bridge bot reads, and the setup's status) and of the Discord
// claim's (its sign-in's begin, wait and cancel, the group's claims and a withdrawal). Decode,
// call the engine, encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::discord {

boost::asio::awaitable<Reply> discord_bridge_available(args::discord_bridge_available context);
boost::asio::awaitable<Reply> discord_bridge_begin(args::discord_bridge_begin context);
boost::asio::awaitable<Reply> discord_bridge_status(args::discord_bridge_status context);
boost::asio::awaitable<Reply> discord_claim_begin(args::discord_claim_begin context);
boost::asio::awaitable<Reply> discord_claim_cancel(args::discord_claim_cancel context);
boost::asio::awaitable<Reply> discord_claim_wait(args::discord_claim_wait context);
boost::asio::awaitable<Reply> discord_claim_withdraw(args::discord_claim_withdraw context);
boost::asio::awaitable<Reply> discord_claims(args::discord_claims context);

}  // namespace venlox::commands::discord
