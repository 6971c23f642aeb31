#pragma once
// Bodies of the user-profile commands that are built: the lookup of one user by handle.
// Decode, call the engine, encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::profiles {

boost::asio::awaitable<Reply> search_user_by_username(args::search_user_by_username context);

}  // namespace venlox::commands::profiles
