#pragma once
// Bodies of the audio device commands: the listing runs on the blocking pool.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::audio_devices {

boost::asio::awaitable<Reply> list_audio_devices(args::list_audio_devices context);

}  // namespace venlox::commands::audio_devices
