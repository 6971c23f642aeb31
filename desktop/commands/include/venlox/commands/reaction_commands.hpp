#pragma once
// Bodies of the reaction commands: read for many messages or one, add and remove.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::reactions {

boost::asio::awaitable<Reply> get_reactions_for_messages(args::get_reactions_for_messages context);
boost::asio::awaitable<Reply> get_reactions(args::get_reactions context);
boost::asio::awaitable<Reply> add_reaction(args::add_reaction context);
boost::asio::awaitable<Reply> remove_reaction(args::remove_reaction context);

}  // namespace venlox::commands::reactions
