#pragma once
// Bodies of the import commands: the preview of a picked export against a target group, and
// carrying it out.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::imports {

boost::asio::awaitable<Reply> import_preview(args::import_preview context);
boost::asio::awaitable<Reply> import_apply(args::import_apply context);

}  // namespace venlox::commands::imports
