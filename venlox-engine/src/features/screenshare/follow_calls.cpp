/*
 * Ties screen sharing to the voice call: follow_calls registers hooks through which the call
 * reports an ending room, video subscriptions and departed members. The local share stops at any
 * room end, while remote videos are dropped here just for a lost room.
 */
#include "venlox/engine/screenshare/follow_calls.hpp"

#include "venlox/engine/screenshare/remote_video.hpp"
#include "venlox/engine/screenshare/share_commands.hpp"
#include "venlox/engine/voice/call/call_video.hpp"

namespace venlox::engine::screenshare {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> share_room_ending(std::shared_ptr<core::AppState> state, voice::RoomEnd end) {
  auto share_stop = screen_share_stop(state, std::nullopt);
  co_await std::move(share_stop);
  // Other kinds of ending return before the remote videos are touched.
  if (end != voice::RoomEnd::Lost) co_return;
  auto videos_call = drop_all_remote_videos(state);
  co_await std::move(videos_call);
}

}  // namespace

void follow_calls(core::AppState& state) {
  // All hooks go in together under one follower name, and the handlers receive the state from the
  // call instead of capturing it.
  voice::follow_call_video(state, voice::CallVideoHooks{.follower = "screenshare",
                                                        .room_ending = share_room_ending,
                                                        .video_subscribed = remote_video_subscribed,
                                                        .video_unsubscribed = remote_video_unsubscribed,
                                                        .member_gone = stop_participant_videos});
}

}  // namespace venlox::engine::screenshare
