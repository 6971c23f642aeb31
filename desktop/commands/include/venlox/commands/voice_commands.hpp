#pragma once
// Bodies of the voice call commands: joining and leaving a call, the voice event channel, and
// the last join's timings.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::voice {

boost::asio::awaitable<Reply> join_voice_channel(args::join_voice_channel context);
boost::asio::awaitable<Reply> leave_voice_channel(args::leave_voice_channel context);
boost::asio::awaitable<Reply> subscribe_voice_events(args::subscribe_voice_events context);
boost::asio::awaitable<Reply> get_last_join_timings(args::get_last_join_timings context);

}  // namespace venlox::commands::voice
