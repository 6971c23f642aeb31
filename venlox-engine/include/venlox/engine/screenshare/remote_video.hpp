#pragma once
// Other members' shares and cameras: one task per subscribed remote video track takes its
// decoded pictures, drops, thins out or shrinks them as the interface's wants for the track
// say, announces the track's size, and hands the pictures to the frame hub for the page. The
// voice room's subscription rows register and remove the tracks here.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/media_server/frame_hub.hpp"
#include "venlox/engine/screenshare/frame_pump.hpp"
#include "venlox/engine/screenshare/share_state.hpp"
#include "venlox/livekit/media.hpp"
#include "venlox/livekit/room.hpp"

namespace venlox::engine::screenshare {

// One track's forwarding state.
struct RemoteVideoForwarder {
  std::string track_key;
  std::string identity;
  bool camera = false;
  VideoSlotReader wants;
  std::shared_ptr<core::FrameHub> hub;
  std::shared_ptr<const ShareEventSink> sink;
  bool announced = false;
  std::uint32_t last_width = 0;
  std::uint32_t last_height = 0;
  std::optional<Clock::time_point> last_push;
  livekit::I420Picture scaled;
};

// One decoded picture through the wants, the size announcement and the hub.
void forward_remote_frame(RemoteVideoForwarder& forwarder, const livekit::I420Picture& picture, Clock::time_point now);

// Runs until the stream ends or the task is aborted.
boost::asio::awaitable<void> remote_video_task(RemoteVideoForwarder forwarder,
                                               std::shared_ptr<livekit::RemoteVideoStream> stream);

// The voice room subscribed a remote video track: it is registered and its task started.
boost::asio::awaitable<void> remote_video_subscribed(std::shared_ptr<core::AppState> state,
                                                     std::shared_ptr<livekit::Room> room, std::string identity,
                                                     livekit::TrackPublication track);
// The track went: its task, publication and wants slot go, and "remote_stopped" is sent.
boost::asio::awaitable<void> remote_video_unsubscribed(std::shared_ptr<core::AppState> state, std::string track_key);
// A member left: every key "<identity>-…" goes, with one "remote_stopped" each, in key order.
boost::asio::awaitable<void> stop_participant_videos(std::shared_ptr<core::AppState> state, std::string identity);
// The room was replaced in-session: every remote video goes, without events.
boost::asio::awaitable<void> drop_all_remote_videos(std::shared_ptr<core::AppState> state);

}  // namespace venlox::engine::screenshare
