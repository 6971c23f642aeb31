#pragma once
// Bodies of the realtime commands the interface calls: its event channel as the one sink of
// realtime events, the rooms it wants to be in, the user's activity, the short-lived typing
// and voice-presence signals, and who is in the voice channels.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::realtime {

boost::asio::awaitable<Reply> subscribe_realtime(args::subscribe_realtime context);
boost::asio::awaitable<Reply> connect_rooms(args::connect_rooms context);
boost::asio::awaitable<Reply> list_voice_room_counts(args::list_voice_room_counts context);
boost::asio::awaitable<Reply> list_voice_participants(args::list_voice_participants context);
boost::asio::awaitable<Reply> set_presence_active(args::set_presence_active context);
boost::asio::awaitable<Reply> publish_typing(args::publish_typing context);
boost::asio::awaitable<Reply> publish_voice_presence(args::publish_voice_presence context);

}  // namespace venlox::commands::realtime
