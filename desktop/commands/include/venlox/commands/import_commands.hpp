#pragma once
// Bodies of the import commands: the preview of a picked export against a target group, and
// carrying it out, and replaying one channel's history a batch at a time.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::imports {

boost::asio::awaitable<Reply> import_preview(args::import_preview context);
boost::asio::awaitable<Reply> import_apply(args::import_apply context);
boost::asio::awaitable<Reply> import_channel_history(args::import_channel_history context);

}  // namespace venlox::commands::imports
