#pragma once
// Bodies of the voice call commands: preparing, joining and leaving a call, the voice event
// channel, the last join's timings, the gate, per-user volumes, the microphone's processing,
// and moving a call to other devices.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::voice {

boost::asio::awaitable<Reply> join_voice_channel(args::join_voice_channel context);
boost::asio::awaitable<Reply> leave_voice_channel(args::leave_voice_channel context);
boost::asio::awaitable<Reply> subscribe_voice_events(args::subscribe_voice_events context);
boost::asio::awaitable<Reply> get_last_join_timings(args::get_last_join_timings context);
// The gate's commands, each answering the resulting gate state.
boost::asio::awaitable<Reply> toggle_voice_mute(args::toggle_voice_mute context);
boost::asio::awaitable<Reply> toggle_voice_deafen(args::toggle_voice_deafen context);
boost::asio::awaitable<Reply> set_voice_input_mode(args::set_voice_input_mode context);
boost::asio::awaitable<Reply> set_voice_ptt_held(args::set_voice_ptt_held context);
boost::asio::awaitable<Reply> release_voice_ptt(args::release_voice_ptt context);
boost::asio::awaitable<Reply> get_voice_gate_state(args::get_voice_gate_state context);
boost::asio::awaitable<Reply> set_remote_user_volume(args::set_remote_user_volume context);
boost::asio::awaitable<Reply> set_voice_audio_processing(args::set_voice_audio_processing context);
boost::asio::awaitable<Reply> prepare_voice_connection(args::prepare_voice_connection context);
boost::asio::awaitable<Reply> set_voice_input_device(args::set_voice_input_device context);
boost::asio::awaitable<Reply> set_voice_output_device(args::set_voice_output_device context);

}  // namespace venlox::commands::voice
