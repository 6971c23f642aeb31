/*
 * Registers the camera as a follower of call video, with a room-ending hook that ignores which
 * RoomEnd it was given and waits until camera_stop has finished before it returns.
 */
#include "venlox/engine/camera/follow_calls.hpp"

#include "venlox/engine/camera/camera_commands.hpp"
#include "venlox/engine/voice/call/call_video.hpp"

namespace venlox::engine::camera {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> camera_room_ending(std::shared_ptr<core::AppState> state, voice::RoomEnd) {
  auto camera_stopping = camera_stop(state, std::nullopt);
  co_await std::move(camera_stopping);
}

}  // namespace

void follow_calls(core::AppState& state) {
  voice::follow_call_video(state, voice::CallVideoHooks{.follower = "camera", .room_ending = camera_room_ending});
}

}  // namespace venlox::engine::camera
