#pragma once
// Bodies of the user-profile and preferences commands: the lookup of one user by handle,
// profiles by id, the own profile change, and the synchronised preferences text.
// Decode, call the engine, encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::profiles {

boost::asio::awaitable<Reply> search_user_by_username(args::search_user_by_username context);
boost::asio::awaitable<Reply> get_user_profile(args::get_user_profile context);
boost::asio::awaitable<Reply> get_user_profiles(args::get_user_profiles context);
boost::asio::awaitable<Reply> update_user_profile(args::update_user_profile context);
boost::asio::awaitable<Reply> save_preferences(args::save_preferences context);
boost::asio::awaitable<Reply> get_preferences(args::get_preferences context);

}  // namespace venlox::commands::profiles
