#pragma once
// The camera of the call and its local preview: the device list (a camera-mode helper that
// lists the cameras and is kept waiting for the next start), the preview (a helper whose
// pictures go only to the local frame socket), the published camera (the "camera" track of
// the call, started by the local video start flow with the camera's steps and fed by the
// helper's reading task), the one stop step every ending goes through, and the height
// ceiling. Every failure is logged, sent as "local_error" and answered as its text.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "venlox/api/json.hpp"
#include "venlox/core/error.hpp"
#include "venlox/engine/camera/camera_state.hpp"
#include "venlox/engine/screenshare/frame_pump.hpp"

namespace venlox::engine::camera {

// What tests change: the helper's launch and the two waits for the helper's answers.
struct CameraHooks {
  std::function<void(screenshare::HelperLaunch&)> launch;
  std::chrono::milliseconds answer_wait{std::chrono::seconds(300)};
};

screenshare::HelperLaunch camera_launch();

// Whether a helper's error text speaks of a refused permission (any letter case, also inside
// a longer word).
bool is_permission_text(std::string_view text);
// The published camera's bit rate: width × height × 2.1, between 500,000 and 5,000,000.
std::uint32_t camera_bitrate(std::uint32_t width, std::uint32_t height);

boost::asio::awaitable<core::CoreError> fail_camera(std::shared_ptr<core::AppState> state, std::string text);
// A connected camera-mode helper, or the launch's error (already reported).
boost::asio::awaitable<std::expected<HelperSession, core::CoreError>> launch_camera_helper(
    std::shared_ptr<core::AppState> state, const CameraHooks& hooks);
// The check of a freshly launched helper's first message: none when it listed its cameras,
// else the failure text (the helper has been killed).
boost::asio::awaitable<std::optional<std::string>> check_first_message(HelperSession& helper,
                                                                       std::chrono::milliseconds wait);
// Where camera pictures go: the published track (when `source` is given) under `ceiling`,
// and the local preview under "__local_camera_preview__" at most 30 times a second.
boost::asio::awaitable<screenshare::FramePumpConfig> camera_preview_sink(
    std::shared_ptr<core::AppState> state, std::shared_ptr<std::atomic<std::uint32_t>> ceiling,
    std::shared_ptr<livekit::LocalVideoSource> source);

boost::asio::awaitable<core::CoreResult<api::ordered_json>> list_video_devices(std::shared_ptr<core::AppState> state,
                                                                               CameraHooks hooks = {});
boost::asio::awaitable<core::CoreResult<void>> start_camera_preview(std::shared_ptr<core::AppState> state,
                                                                    std::string device_id, CameraHooks hooks = {});
boost::asio::awaitable<void> camera_preview_stop(std::shared_ptr<core::AppState> state);
boost::asio::awaitable<core::CoreResult<void>> start_camera(std::shared_ptr<core::AppState> state,
                                                            std::string device_id,
                                                            std::optional<std::uint32_t> max_height,
                                                            CameraHooks hooks = {});
// Ends the published camera and a waiting helper (when `expected` is given, only the camera
// of that generation). Always succeeds; "local_stopped" follows when it stopped something.
boost::asio::awaitable<void> camera_stop(std::shared_ptr<core::AppState> state, std::optional<std::uint64_t> expected);
// A start of `generation` that failed once its helper was kept: it ends its own camera and
// says why. A newer start that took over meanwhile keeps its camera, and the older start's
// failure is not told, as an overtaken start ends quietly.
boost::asio::awaitable<core::CoreResult<void>> end_failed_camera_start(std::shared_ptr<core::AppState> state,
                                                                       std::uint64_t generation, std::string text);
boost::asio::awaitable<void> set_camera_max_height(std::shared_ptr<core::AppState> state,
                                                   std::optional<std::uint32_t> max_height);
boost::asio::awaitable<void> subscribe_camera_events(std::shared_ptr<core::AppState> state,
                                                     std::shared_ptr<const CameraEventSink> sink);

// The reading tasks: pictures to the pump until the helper fails, ends or the task is
// aborted. The published camera's task reports its end; the preview's ends silently.
boost::asio::awaitable<void> camera_stream_task(std::shared_ptr<core::AppState> state,
                                                std::shared_ptr<screenshare::HelperSocket> socket,
                                                screenshare::FramePumpConfig config, std::uint64_t generation);
boost::asio::awaitable<void> camera_preview_task(std::shared_ptr<core::AppState> state,
                                                 std::shared_ptr<screenshare::HelperSocket> socket,
                                                 screenshare::FramePumpConfig config);
boost::asio::awaitable<void> report_camera_failure(std::shared_ptr<core::AppState> state, std::uint64_t generation,
                                                   std::string text);

}  // namespace venlox::engine::camera
