#pragma once
// Bodies of the overlay commands: switching the overlay's mode and reading the running one.
// Decode, call the engine, encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::overlay {

boost::asio::awaitable<Reply> set_overlay_mode(args::set_overlay_mode context);
boost::asio::awaitable<Reply> get_overlay_mode(args::get_overlay_mode context);

}  // namespace venlox::commands::overlay
