#pragma once
// Bodies of the realtime commands the interface calls: its event channel as the one sink of
// realtime events, the user's activity, and the short-lived typing and voice-presence signals.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::realtime {

boost::asio::awaitable<Reply> subscribe_realtime(args::subscribe_realtime context);
boost::asio::awaitable<Reply> set_presence_active(args::set_presence_active context);
boost::asio::awaitable<Reply> publish_typing(args::publish_typing context);
boost::asio::awaitable<Reply> publish_voice_presence(args::publish_voice_presence context);

}  // namespace venlox::commands::realtime
