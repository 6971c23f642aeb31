#pragma once
// Bodies of the voice settings' device tests: the mic test with its monitor, the test tones,
// record-and-play-back, and their event channel.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::voice_test {

boost::asio::awaitable<Reply> start_mic_test(args::start_mic_test context);
boost::asio::awaitable<Reply> stop_mic_test(args::stop_mic_test context);
boost::asio::awaitable<Reply> set_mic_test_monitor(args::set_mic_test_monitor context);
boost::asio::awaitable<Reply> subscribe_voice_test_events(args::subscribe_voice_test_events context);
boost::asio::awaitable<Reply> play_test_tone(args::play_test_tone context);
boost::asio::awaitable<Reply> stop_test_playback(args::stop_test_playback context);
boost::asio::awaitable<Reply> record_and_play_back(args::record_and_play_back context);

}  // namespace venlox::commands::voice_test
