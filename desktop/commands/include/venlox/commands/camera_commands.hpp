#pragma once
// Bodies of the camera commands: the device list, the local preview, the published camera
// and its stop, the height ceiling, and the camera event channel.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::camera {

boost::asio::awaitable<Reply> list_video_devices(args::list_video_devices context);
boost::asio::awaitable<Reply> start_camera(args::start_camera context);
boost::asio::awaitable<Reply> stop_camera(args::stop_camera context);
boost::asio::awaitable<Reply> start_camera_preview(args::start_camera_preview context);
boost::asio::awaitable<Reply> stop_camera_preview(args::stop_camera_preview context);
boost::asio::awaitable<Reply> set_camera_max_height(args::set_camera_max_height context);
boost::asio::awaitable<Reply> subscribe_camera_events(args::subscribe_camera_events context);

}  // namespace venlox::commands::camera
