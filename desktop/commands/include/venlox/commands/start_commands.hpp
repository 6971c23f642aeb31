#pragma once
// Bodies of the commands the start draws its first screens from: decode, call the engine,
// encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::start {

// What the account database holds for the first screen after an unlock, without asking the
// service: {"groups": [...] or null, "dms": [...] or null, "preferences": text or null}, the
// lists in the listings' own forms (null without a saved directory for the user) and the
// local copy of the preferences. The listings and get_preferences then ask the service.
boost::asio::awaitable<Reply> get_saved_start(args::get_saved_start context);

}  // namespace venlox::commands::start
