#pragma once
// Bodies of the relay-serving commands: applying a new setting and reading the status (which
// applies the stored setting again). Decode, call the engine, encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::relay_serving {

boost::asio::awaitable<Reply> set_relay_serving(args::set_relay_serving context);
boost::asio::awaitable<Reply> get_relay_serving_status(args::get_relay_serving_status context);

}  // namespace venlox::commands::relay_serving
