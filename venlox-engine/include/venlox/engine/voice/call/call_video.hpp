#pragma once
// The call's video side as the call sees it. The screen share, the camera and the other
// members' videos sit above the call (they publish into its room and read its tracks), so the
// call never calls them: it tells the features that follow it when its room goes, when a video
// track comes or goes and when a member leaves. A feature follows the calls of an account
// session by adding its hooks once (the program does at its start); every event runs the hooks
// of each follower in the order they were added, and nothing happens while nobody follows.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/state.hpp"
#include "venlox/livekit/room.hpp"

namespace venlox::engine::voice {

// How the call's room goes: the user left it (the local tracks are withdrawn while the room
// still stands), or it was lost or closed by the server (the other members' videos go too).
enum class RoomEnd : std::uint8_t { Left, Lost };

struct CallVideoHooks {
  // Who follows; adding hooks under a name already there replaces them.
  std::string follower;
  std::function<boost::asio::awaitable<void>(std::shared_ptr<core::AppState>, RoomEnd)> room_ending;
  // A remote video track was subscribed; `identity` is the member's client identity.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<core::AppState>, std::shared_ptr<livekit::Room>,
                                             std::string identity, livekit::TrackPublication track)>
      video_subscribed;
  // The remote video track "<identity>-<track sid>" went.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<core::AppState>, std::string track_key)>
      video_unsubscribed;
  // A member left the call (seen leaving, or missing from the list a reconnection read).
  std::function<boost::asio::awaitable<void>(std::shared_ptr<core::AppState>, std::string identity)> member_gone;
};

void follow_call_video(core::AppState& state, CallVideoHooks hooks);

// Each runs that hook of every follower in turn; a follower without it is passed over.
boost::asio::awaitable<void> call_room_ending(std::shared_ptr<core::AppState> state, RoomEnd end);
boost::asio::awaitable<void> call_video_subscribed(std::shared_ptr<core::AppState> state,
                                                   std::shared_ptr<livekit::Room> room, std::string identity,
                                                   livekit::TrackPublication track);
boost::asio::awaitable<void> call_video_unsubscribed(std::shared_ptr<core::AppState> state, std::string track_key);
boost::asio::awaitable<void> call_member_gone(std::shared_ptr<core::AppState> state, std::string identity);

}  // namespace venlox::engine::voice
