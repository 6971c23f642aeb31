#pragma once
// Bodies of the MLS commands the interface calls after sign-in and on changes (identity
// initialisation, the welcome poll, a conversation's pending commits): decode, call the
// engine, encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::mls {

boost::asio::awaitable<Reply> initialize_identity(args::initialize_identity context);
boost::asio::awaitable<Reply> catch_up_all_mls_groups(args::catch_up_all_mls_groups context);
boost::asio::awaitable<Reply> poll_mls_welcomes(args::poll_mls_welcomes context);
boost::asio::awaitable<Reply> process_pending_commits(args::process_pending_commits context);

}  // namespace venlox::commands::mls
