#pragma once
// Bodies of the Discord bridge's commands (whether the relay service answers, beginning a setup
// in a channel the bridge bot reads, the setup's status, the preview of the linked server, the
// apply of the chosen mapping, and the reset and unlink that end the setup) and of the Discord
// claim's (its sign-in's begin, wait and cancel, the group's claims and a withdrawal). Decode,
// call the engine, encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::discord {

boost::asio::awaitable<Reply> discord_bridge_available(args::discord_bridge_available context);
boost::asio::awaitable<Reply> discord_bridge_begin(args::discord_bridge_begin context);
boost::asio::awaitable<Reply> discord_bridge_status(args::discord_bridge_status context);
boost::asio::awaitable<Reply> discord_bridge_preview(args::discord_bridge_preview context);
boost::asio::awaitable<Reply> discord_bridge_apply(args::discord_bridge_apply context);
boost::asio::awaitable<Reply> discord_bridge_reset(args::discord_bridge_reset context);
boost::asio::awaitable<Reply> discord_bridge_unlink(args::discord_bridge_unlink context);
boost::asio::awaitable<Reply> discord_claim_begin(args::discord_claim_begin context);
boost::asio::awaitable<Reply> discord_claim_cancel(args::discord_claim_cancel context);
boost::asio::awaitable<Reply> discord_claim_wait(args::discord_claim_wait context);
boost::asio::awaitable<Reply> discord_claim_withdraw(args::discord_claim_withdraw context);
boost::asio::awaitable<Reply> discord_claims(args::discord_claims context);

}  // namespace venlox::commands::discord
