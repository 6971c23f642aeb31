#pragma once
// What the screen share and the camera share of a local video track of the call, and the one
// start flow they both take: the call checked, what of the feature runs stopped, a capture
// helper started and told the user's choice, the track published once the helper's first
// picture is there, the helper's reading task started and the track recorded. Each start has
// a generation of its own: one that a stop or a newer start overtook withdraws what it
// published and answers success. Each feature gives only what differs as its steps.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "venlox/capture/stream.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/realtime/room_connection.hpp"
#include "venlox/engine/screenshare/frame_pump.hpp"
#include "venlox/engine/screenshare/helper_launch.hpp"
#include "venlox/livekit/media.hpp"
#include "venlox/livekit/room.hpp"

namespace venlox::engine::screenshare {

inline constexpr const char* kNotInCall = "not in a voice channel \u2014 join voice first";

// What a failed read of a helper's socket says: the reader's message for data it could not
// take, else the socket's error.
std::string read_error_text(const capture::ReadError& error);

// The room of the account session's call, none outside a call.
boost::asio::awaitable<std::shared_ptr<livekit::Room>> call_room(std::shared_ptr<core::AppState> state);

// Takes a published track back out of the room; a refusal is only logged ("<tag> withdrawing
// track <sid>: <error>").
boost::asio::awaitable<void> withdraw_track(std::shared_ptr<livekit::Room> room, std::string sid, std::string tag);

// Stores the ceiling a published track follows (0: none) and logs it ("<tag> ceiling now
// Some(<n>)" or "None"). The caller holds the feature's lock.
void store_height_ceiling(std::atomic<std::uint32_t>& ceiling, std::optional<std::uint32_t> max_height,
                          const char* tag);

// The track a start published, with the size of the helper's first picture.
struct PublishedVideo {
  livekit::LocalTrackPublication publication;
  std::shared_ptr<livekit::LocalVideoSource> source;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// How the publication step ended: with the track, or with the start's answer (the step has
// already withdrawn, stopped and reported what it had to).
using PublishEnd = std::variant<PublishedVideo, core::CoreResult<void>>;

struct LocalVideoSteps {
  std::string log_tag;
  // Whether anything of the feature runs that the start must stop first, and that stop.
  std::function<boost::asio::awaitable<bool>()> running;
  std::function<boost::asio::awaitable<void>()> stop;
  // A connected helper told the user's choice, the ceiling stored; a failure is already
  // reported (logged, sent to the interface and answered as the error).
  std::function<boost::asio::awaitable<std::expected<HelperSession, core::CoreError>>()> ready_helper;
  // Records the helper's process and writing side; answers the start's generation.
  std::function<boost::asio::awaitable<std::uint64_t>(HelperSession&)> keep_helper;
  // Waits for the helper's first picture and publishes the track, in the feature's order.
  std::function<boost::asio::awaitable<PublishEnd>(std::shared_ptr<livekit::Room>, HelperSession&, std::uint64_t)>
      publish;
  // Where the pictures go, none once the generation moved on.
  std::function<boost::asio::awaitable<std::optional<FramePumpConfig>>(std::uint64_t, const PublishedVideo&)>
      pump_config;
  // The task that reads the helper's socket from here on.
  std::function<realtime::AbortableTask(std::shared_ptr<livekit::Room>, std::shared_ptr<HelperSocket>,
                                        FramePumpConfig, std::uint64_t)>
      reading_task;
  // Records the track and its task and tells the interface "local_started", unless the
  // generation moved on (false).
  std::function<boost::asio::awaitable<bool>(std::uint64_t, const PublishedVideo&, realtime::AbortableTask&)>
      keep_track;
};

boost::asio::awaitable<core::CoreResult<void>> start_local_video(std::shared_ptr<core::AppState> state,
                                                                 LocalVideoSteps steps);

}  // namespace venlox::engine::screenshare
