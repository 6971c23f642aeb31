#pragma once
// Bodies of the call commands: inviting a user to a call and withdrawing or declining one.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::calls {

boost::asio::awaitable<Reply> start_call(args::start_call context);
boost::asio::awaitable<Reply> cancel_call(args::cancel_call context);

}  // namespace venlox::commands::calls
