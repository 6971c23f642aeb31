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

// One track's forwarding state. The announcement and the sink cell are shared with the
// share record: a new subscription replays the size to its listener, and each announcement
// goes to whichever sink is installed at that moment.
struct RemoteVideoForwarder {
  std::shared_ptr<RemoteVideoAnnouncement> announcement;
  VideoSlotReader wants;
  std::shared_ptr<core::FrameHub> hub;
  std::shared_ptr<const ShareEventSinkCell> sinks;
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
// The registration itself, given the track's decoded pictures: the key is
// "<identity>-<track sid>", and a video already under that key is replaced.
boost::asio::awaitable<void> forward_remote_video(std::shared_ptr<core::AppState> state,
                                                  RemoteVideoPublication publication, std::string identity,
                                                  bool camera, std::shared_ptr<livekit::RemoteVideoStream> stream);
// Tells `sink` the current size of every remote video that has announced one, in key order.
// The caller holds the share lock.
void replay_remote_videos(const ScreenShareState& share, const ShareEventSink& sink);
// The track went: its task, publication and wants slot go, and "remote_stopped" is sent.
boost::asio::awaitable<void> remote_video_unsubscribed(std::shared_ptr<core::AppState> state, std::string track_key);
// A member left: every key "<identity>-…" goes, with one "remote_stopped" each, in key order.
boost::asio::awaitable<void> stop_participant_videos(std::shared_ptr<core::AppState> state, std::string identity);
// The room was replaced in-session: every remote video goes, without events.
boost::asio::awaitable<void> drop_all_remote_videos(std::shared_ptr<core::AppState> state);

}  // namespace venlox::engine::screenshare
