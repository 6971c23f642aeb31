#pragma once
// Bodies of the screen-share commands: starting and stopping the share, its height ceiling,
// the source list and picker (the helper's side chooses on this desktop), the per-track video
// wants, the frame socket's address, and the screen-share event channel.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::screenshare {


boost::asio::awaitable<Reply> start_screen_share(args::start_screen_share context);
boost::asio::awaitable<Reply> stop_screen_share(args::stop_screen_share context);
boost::asio::awaitable<Reply> set_screen_share_max_height(args::set_screen_share_max_height context);
boost::asio::awaitable<Reply> enumerate_screen_sources(args::enumerate_screen_sources context);
boost::asio::awaitable<Reply> cancel_screen_share_picker(args::cancel_screen_share_picker context);
boost::asio::awaitable<Reply> set_video_wants(args::set_video_wants context);
boost::asio::awaitable<Reply> screenshare_ws_url(args::screenshare_ws_url context);
boost::asio::awaitable<Reply> subscribe_screen_share_events(args::subscribe_screen_share_events context);

}  // namespace venlox::commands::screenshare
