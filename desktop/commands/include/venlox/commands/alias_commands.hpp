#pragma once
// Bodies of the per-group alias commands. Decode, call the engine, encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::aliases {

boost::asio::awaitable<Reply> set_group_alias(args::set_group_alias context);
boost::asio::awaitable<Reply> reset_group_alias(args::reset_group_alias context);
boost::asio::awaitable<Reply> list_my_aliases(args::list_my_aliases context);
boost::asio::awaitable<Reply> list_group_aliases(args::list_group_aliases context);

}  // namespace venlox::commands::aliases
