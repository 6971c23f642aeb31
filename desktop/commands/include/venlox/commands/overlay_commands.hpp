#pragma once
// Bodies of the overlay commands: switching the overlay's mode, reading the running one
// and where its traffic went.
// Decode, call the engine, encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::overlay {

boost::asio::awaitable<Reply> set_overlay_mode(args::set_overlay_mode context);
boost::asio::awaitable<Reply> get_overlay_mode(args::get_overlay_mode context);
boost::asio::awaitable<Reply> get_overlay_status(args::get_overlay_status context);

}  // namespace venlox::commands::overlay
