#pragma once
// Bodies of the voice call commands: preparing, joining and leaving a call, the voice event
// channel, the last join's timings, and moving a call to other devices.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::voice {

boost::asio::awaitable<Reply> join_voice_channel(args::join_voice_channel context);
boost::asio::awaitable<Reply> leave_voice_channel(args::leave_voice_channel context);
boost::asio::awaitable<Reply> subscribe_voice_events(args::subscribe_voice_events context);
boost::asio::awaitable<Reply> get_last_join_timings(args::get_last_join_timings context);
boost::asio::awaitable<Reply> prepare_voice_connection(args::prepare_voice_connection context);
boost::asio::awaitable<Reply> set_voice_input_device(args::set_voice_input_device context);
boost::asio::awaitable<Reply> set_voice_output_device(args::set_voice_output_device context);

}  // namespace venlox::commands::voice
