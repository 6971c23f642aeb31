#pragma once
// Bodies of the local video poster commands: decode, call the engine, encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::poster {

boost::asio::awaitable<Reply> save_local_video_poster(args::save_local_video_poster context);
boost::asio::awaitable<Reply> get_local_video_poster(args::get_local_video_poster context);

}  // namespace venlox::commands::poster
