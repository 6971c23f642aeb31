/*
 * Connects the camera commands to the engine's camera module. Each body builds an engine call on
 * the AppState, awaits it and shapes the answer: the device list goes back as JSON, the two start
 * commands report engine errors, and the remaining commands answer null once the engine call has
 * returned. Camera events take a separate path, through a sink that writes into the caller's
 * channel.
 */
#include "venlox/commands/camera_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/camera/camera_commands.hpp"

namespace venlox::commands::camera {

namespace asio = boost::asio;
namespace cam = engine::camera;

asio::awaitable<Reply> list_video_devices(args::list_video_devices context) {
  auto list_call = cam::list_video_devices(context.managed<core::AppState>());
  auto listed = co_await std::move(list_call);
  if (!listed) co_return failure(listed.error());
  co_return std::move(*listed);
}

asio::awaitable<Reply> start_camera(args::start_camera context) {
  auto start_call = cam::start_camera(context.managed<core::AppState>(), context.deviceId(), context.maxHeight());
  auto started = co_await std::move(start_call);
  co_return command_result_to_invoke(started);
}

asio::awaitable<Reply> stop_camera(args::stop_camera context) {
  auto stop_call = cam::camera_stop(context.managed<core::AppState>(), std::nullopt);
  co_await std::move(stop_call);
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> start_camera_preview(args::start_camera_preview context) {
  auto start_call = cam::start_camera_preview(context.managed<core::AppState>(), context.deviceId());
  auto started = co_await std::move(start_call);
  co_return command_result_to_invoke(started);
}

asio::awaitable<Reply> stop_camera_preview(args::stop_camera_preview context) {
  auto stop_call = cam::camera_preview_stop(context.managed<core::AppState>());
  co_await std::move(stop_call);
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> set_camera_max_height(args::set_camera_max_height context) {
  auto set_call = cam::set_camera_max_height(context.managed<core::AppState>(), context.maxHeight());
  co_await std::move(set_call);
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> subscribe_camera_events(args::subscribe_camera_events context) {
  const EventChannel channel = context.onEvent();
  // The lambda holds its own copy of the channel and the shared sink owns the lambda, so events
  // can still be sent after this coroutine has ended and its arguments are gone.
  auto sink = std::make_shared<const cam::CameraEventSink>(
      [channel](const cam::CameraEvent& event) { channel.send(cam::camera_event_json(event)); });
  auto subscribe_call = cam::subscribe_camera_events(context.managed<core::AppState>(), std::move(sink));
  // The null reply confirms only that the subscribe call has returned; events arrive on the
  // channel, not in this reply.
  co_await std::move(subscribe_call);
  co_return ordered_json(nullptr);
}

}  // namespace venlox::commands::camera
