#pragma once
// The local screen share of the current call: its start (the local video start flow with the
// share's steps: launch the helper, tell it the choice, publish the "screenshare" track while
// waiting for the first picture, hand the socket to the session task), the one stop step every
// ending goes through, the session task that pumps frames and notices a helper that fails, and
// the small commands around them (the height ceiling, the per-track wants, the frame socket's
// address, the event sink).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "venlox/capture/records.hpp"
#include "venlox/capture/stream.hpp"
#include "venlox/core/error.hpp"
#include "venlox/engine/screenshare/frame_pump.hpp"
#include "venlox/engine/screenshare/helper_launch.hpp"
#include "venlox/engine/screenshare/share_state.hpp"

namespace venlox::engine::screenshare {

struct StartShareArgs {
  std::optional<capture::Selection> selection;
  std::optional<std::uint32_t> max_framerate;
  bool with_audio = false;
  std::optional<std::uint32_t> max_height;
};

// The clamped rate (30 when none, 0 → 1, at most 60) and the ceiling (0: none).
struct ShareLimits {
  std::uint32_t rate = 30;
  std::uint32_t ceiling = 0;
};
ShareLimits share_limits(std::optional<std::uint32_t> max_framerate, std::optional<std::uint32_t> max_height);
// The screen source's first size: a 16:9 box of the ceiling's height below 2160, else 1080p.
std::pair<std::uint32_t, std::uint32_t> initial_source_size(std::uint32_t ceiling);
// The codec `VENLOX_SCREENSHARE_CODEC` names (VP8 when unset or unknown).
livekit::VideoCodec screenshare_codec(const std::optional<std::string>& value);

namespace outcome {
struct Ready {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<capture::AudioFormat> audio;
};
struct Cancelled {};
struct Superseded {};
struct Unsupported {
  std::string message;
};
struct Failed {
  std::string message;
};
}  // namespace outcome
using ShareOutcome = std::variant<outcome::Ready, outcome::Cancelled, outcome::Superseded, outcome::Unsupported,
                                  outcome::Failed>;

inline constexpr std::chrono::seconds kFirstFormatWait{300};
inline constexpr int kMaxSkippedPickerMessages = 64;

// Reads the helper until its first video size, within one deadline for the whole wait.
boost::asio::awaitable<ShareOutcome> wait_first_format(std::shared_ptr<core::AppState> state, HelperSocket& socket,
                                                       std::uint64_t generation,
                                                       std::chrono::steady_clock::time_point deadline);

// The helper a start launches; tests swap the locator and the limits.
HelperLaunch screen_share_launch(const ShareLimits& limits, bool with_audio);
using LaunchOverride = std::function<void(HelperLaunch&)>;

boost::asio::awaitable<core::CoreResult<void>> start_screen_share(std::shared_ptr<core::AppState> state,
                                                                  StartShareArgs args,
                                                                  LaunchOverride override_launch = {});
// Ends the share (when `expected` is given, only the share of that generation). Always
// succeeds; "local_stopped" follows when there was something to stop.
boost::asio::awaitable<void> screen_share_stop(std::shared_ptr<core::AppState> state,
                                               std::optional<std::uint64_t> expected);
// The session task's end on its own: the share of `generation` is stopped and the user told.
boost::asio::awaitable<void> report_share_failure(std::shared_ptr<core::AppState> state, std::uint64_t generation,
                                                  std::string message);

boost::asio::awaitable<void> set_screen_share_max_height(std::shared_ptr<core::AppState> state,
                                                         std::optional<std::uint32_t> max_height);
// `wants` none: hidden.
boost::asio::awaitable<void> set_video_wants(std::shared_ptr<core::AppState> state, std::string track_key,
                                             std::optional<VideoWants> wants);
boost::asio::awaitable<std::optional<std::string>> screenshare_ws_url(std::shared_ptr<core::AppState> state);
boost::asio::awaitable<void> subscribe_screen_share_events(std::shared_ptr<core::AppState> state,
                                                           std::shared_ptr<const ShareEventSink> sink);

}  // namespace venlox::engine::screenshare
