#include "venlox/engine/camera/camera_commands.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "venlox/capture/stream.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/media_server/media_server.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"

namespace venlox::engine::camera {

namespace asio = boost::asio;
using screenshare::FramePumpConfig;
using screenshare::HelperLaunch;
using screenshare::HelperSocket;

namespace {

constexpr const char* kTag = "[camera]";
constexpr const char* kNotInCall = "not in a voice channel \u2014 join voice first";
constexpr const char* kBlocked =
    "Camera access is blocked. Grant Camera permission in System Settings \u2192 Privacy & Security, then try again.";
constexpr const char* kSelectionLost = "Could not deliver the camera selection to the helper. Please try again.";
constexpr std::uint32_t kCameraFps = 30;

std::string read_error_text(const capture::ReadError& error) {
  if (error.invalid_data) return error.message;
  return error.io ? error.io.message() : error.message;
}

asio::awaitable<void> kill_helper(const std::shared_ptr<HelperChild>& child) {
  if (!child) co_return;
  auto killing = child->kill_and_wait();
  co_await std::move(killing);
}

asio::awaitable<std::shared_ptr<livekit::Room>> current_room(std::shared_ptr<core::AppState> state) {
  auto voice = voice::voice_session_slot(*state);
  auto guard = co_await voice->lock.lock();
  co_return voice->session.room;
}

asio::awaitable<std::uint64_t> current_generation(std::shared_ptr<core::AppState> state) {
  auto slot = camera_slot(*state);
  auto guard = co_await slot->lock.lock();
  co_return slot->state.camera_generation;
}

asio::awaitable<std::shared_ptr<const CameraEventSink>> installed_sink(std::shared_ptr<core::AppState> state) {
  auto slot = camera_slot(*state);
  auto guard = co_await slot->lock.lock();
  co_return slot->state.camera_event_sink;
}

// The selection, written in full; the error's text when the write failed.
asio::awaitable<std::optional<std::string>> send_selection(screenshare::HelperWriter& writer,
                                                           const std::string& device_id) {
  const capture::CaptureMsg select = capture::CameraSelection{device_id};
  auto write_call = capture::write_msg(writer.socket(), select);
  auto written = co_await std::move(write_call);
  if (written) co_return std::nullopt;
  co_return written.error().message();
}

// How a helper's reading loop ended on its own.
struct StreamEnd {
  enum class Kind { HelperError, ReadFailed, Closed } kind;
  std::string detail;
};

// Pictures to the pump, everything else skipped, until the helper fails or ends; none when
// the task was aborted.
asio::awaitable<std::optional<StreamEnd>> pump_helper_pictures(HelperSocket& socket, screenshare::FramePump& pump) {
  capture::FramePool spare;
  for (;;) {
    pump.take_spare(spare);
    auto read_call = capture::read_msg_pooled(socket, spare);
    auto result = co_await std::move(read_call);
    auto cancelled = co_await asio::this_coro::cancellation_state;
    if (cancelled.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    if (auto* error = std::get_if<capture::ReadError>(&result))
      co_return StreamEnd{StreamEnd::Kind::ReadFailed, read_error_text(*error)};
    if (std::holds_alternative<capture::EndOfStream>(result)) co_return StreamEnd{StreamEnd::Kind::Closed, {}};
    auto& msg = std::get<capture::CaptureMsg>(result);
    if (auto* frame = std::get_if<capture::Frame>(&msg)) {
      pump.submit(screenshare::pump_frame_of(std::move(*frame)));
    } else if (auto* planes = std::get_if<capture::FrameI420>(&msg)) {
      pump.submit(screenshare::pump_frame_of(std::move(*planes)));
    } else if (auto* error = std::get_if<capture::Error>(&msg)) {
      co_return StreamEnd{StreamEnd::Kind::HelperError, error->message};
    }
  }
}

// The size the first message after the selection announced.
struct FirstPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace

api::ordered_json camera_event_json(const CameraEvent& event) {
  return std::visit([](const auto& e) { return screenshare::share_event_json(e); }, event);
}

std::shared_ptr<CameraSlot> camera_slot(core::AppState& state) { return core::session_slots_of<CameraSlot>(state); }

HelperLaunch camera_launch() {
  HelperLaunch launch;
  launch.socket_prefix = "venlox-camera";
  launch.log_tag = kTag;
  launch.extra_args = {"--mode", "camera"};
  launch.messages = {
      .channel = "Could not set up the camera-capture channel. Please try again.",
      .not_found = "Camera-capture helper not found. Reinstall Venlox or rebuild the capture helper.",
      .start = "Could not launch the camera-capture helper. Please try again.",
      .exited = "Camera capture could not start (helper exited). Check camera permission and try again.",
      .connect = "Camera-capture helper failed to connect. Please try again.",
  };
  launch.stderr_pipe = screenshare::HelperStderrPipe{.log_tag = "[camera-helper]",
                                                     .with_output = "Camera capture failed: "};
  return launch;
}

bool is_permission_text(std::string_view text) {
  std::string folded(text);
  std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return folded.find("permission") != std::string::npos || folded.find("denied") != std::string::npos;
}

std::uint32_t camera_bitrate(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t raw = std::uint64_t(width) * height * 210 / 100;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(raw, 500'000, 5'000'000));
}

asio::awaitable<core::CoreError> fail_camera(std::shared_ptr<core::AppState> state, std::string text) {
  core::diag_logf("{} capture failed: {}", kTag, text);
  auto sink_call = installed_sink(state);
  auto sink = co_await std::move(sink_call);
  if (sink) (*sink)(screenshare::LocalError{text});
  co_return core::CoreError::message(std::move(text));
}

asio::awaitable<std::expected<HelperSession, core::CoreError>> launch_camera_helper(std::shared_ptr<core::AppState> state,
                                                                                   const CameraHooks& hooks) {
  HelperLaunch launch = camera_launch();
  if (hooks.launch) hooks.launch(launch);
  auto launch_call = screenshare::launch_capture_helper(std::move(launch));
  auto launched = co_await std::move(launch_call);
  if (launched) co_return std::move(*launched);
  auto failing = fail_camera(state, launched.error().message);
  co_return std::unexpected(co_await std::move(failing));
}

asio::awaitable<std::optional<std::string>> check_first_message(HelperSession& helper, std::chrono::milliseconds wait) {
  auto read_call = capture::read_msg_until(*helper.reader, std::chrono::steady_clock::now() + wait);
  auto result = co_await std::move(read_call);
  std::optional<std::string> failure = "Camera helper did not enumerate before selection.";
  if (auto* msg = std::get_if<capture::CaptureMsg>(&result)) {
    if (std::holds_alternative<capture::CameraList>(*msg)) co_return std::nullopt;
    if (auto* error = std::get_if<capture::Error>(msg)) failure = "Camera error: " + error->message;
  }
  auto killing = kill_helper(helper.child);
  co_await std::move(killing);
  co_return failure;
}

namespace {

// The helper a start selects its camera on: the waiting one as it is, or a fresh one once it
// has listed its cameras; the selection written to it. The error has been reported.
asio::awaitable<std::expected<HelperSession, core::CoreError>> helper_with_selection(
    std::shared_ptr<core::AppState> state, std::optional<HelperSession> pending, const std::string& device_id,
    const CameraHooks& hooks, const char* send_label) {
  HelperSession helper;
  if (pending) {
    helper = std::move(*pending);
  } else {
    auto launch_call = launch_camera_helper(state, hooks);
    auto launched = co_await std::move(launch_call);
    if (!launched) co_return std::unexpected(launched.error());
    helper = std::move(*launched);
    auto check_call = check_first_message(helper, hooks.answer_wait);
    if (auto failure = co_await std::move(check_call)) {
      auto failing = fail_camera(state, std::move(*failure));
      co_return std::unexpected(co_await std::move(failing));
    }
  }
  auto send_call = send_selection(*helper.writer, device_id);
  if (auto error = co_await std::move(send_call)) {
    core::diag_logf("{} {}: {}", kTag, send_label, *error);
    auto killing = kill_helper(helper.child);
    co_await std::move(killing);
    auto failing = fail_camera(state, kSelectionLost);
    co_return std::unexpected(co_await std::move(failing));
  }
  co_return std::move(helper);
}

}  // namespace

asio::awaitable<FramePumpConfig> camera_preview_sink(std::shared_ptr<core::AppState> state,
                                                     std::shared_ptr<std::atomic<std::uint32_t>> ceiling,
                                                     std::shared_ptr<livekit::LocalVideoSource> source) {
  FramePumpConfig config;
  {
    auto share = screenshare::screen_share_slot(*state);
    auto guard = co_await share->lock.lock();
    config.sink.wants = screenshare::video_slot_for_track(share->state, screenshare::kLocalCameraPreviewKey);
  }
  config.sink.key = screenshare::kLocalCameraPreviewKey;
  if (source) config.sink.publish = [source](const livekit::I420Picture& picture) { source->push(picture); };
  config.sink.max_height = std::move(ceiling);
  config.sink.hub = core::media_server_slots(*state)->video_sinks;
  config.gate.min_interval = screenshare::share_gate_interval(kCameraFps);
  co_return config;
}

asio::awaitable<core::CoreResult<api::ordered_json>> list_video_devices(std::shared_ptr<core::AppState> state,
                                                                        CameraHooks hooks) {
  auto slot = camera_slot(*state);
  std::optional<HelperSession> older;
  {
    auto guard = co_await slot->lock.lock();
    older = std::exchange(slot->state.pending_helper, std::nullopt);
  }
  if (older) {
    auto killing = kill_helper(older->child);
    co_await std::move(killing);
    older.reset();
  }
  auto launch_call = launch_camera_helper(state, hooks);
  auto launched = co_await std::move(launch_call);
  if (!launched) co_return std::unexpected(launched.error());
  HelperSession helper = std::move(*launched);

  auto read_call = capture::read_msg_until(*helper.reader, std::chrono::steady_clock::now() + hooks.answer_wait);
  auto result = co_await std::move(read_call);
  std::string failure;
  if (auto* msg = std::get_if<capture::CaptureMsg>(&result)) {
    if (auto* list = std::get_if<capture::CameraList>(msg)) {
      core::diag_logf("{} enumerated {} camera(s)", kTag, list->cameras.size());
      api::ordered_json cameras = api::ordered_json::array();
      for (const auto& camera : list->cameras) {
        api::ordered_json entry = api::ordered_json::object();
        entry["id"] = camera.id;
        entry["name"] = camera.name;
        cameras.push_back(std::move(entry));
      }
      // A helper waits only when there is a camera to start on it: with none, nothing
      // would ever take it, and it would outlive the settings page that asked.
      const bool none = list->cameras.empty();
      std::optional<HelperSession> replaced;
      {
        auto guard = co_await slot->lock.lock();
        replaced = none ? std::exchange(slot->state.pending_helper, std::nullopt)
                        : std::exchange(slot->state.pending_helper, std::move(helper));
      }
      replaced.reset();
      if (none) {
        auto killing = kill_helper(helper.child);
        co_await std::move(killing);
      }
      api::ordered_json out = api::ordered_json::object();
      out["cameras"] = std::move(cameras);
      co_return out;
    }
    if (auto* error = std::get_if<capture::Error>(msg)) failure = "Could not list cameras: " + error->message;
    else failure = "Camera helper sent an unexpected message during enumeration.";
  } else if (std::holds_alternative<capture::DeadlinePassed>(result)) {
    failure = "Camera enumeration timed out. Please try again.";
  } else if (auto* error = std::get_if<capture::ReadError>(&result)) {
    failure = "Camera enumeration read error: " + read_error_text(*error);
  } else {
    failure = "Camera helper exited before listing devices.";
  }
  auto killing = kill_helper(helper.child);
  co_await std::move(killing);
  auto failing = fail_camera(state, std::move(failure));
  co_return std::unexpected(co_await std::move(failing));
}

asio::awaitable<void> camera_preview_stop(std::shared_ptr<core::AppState> state) {
  auto slot = camera_slot(*state);
  std::shared_ptr<HelperChild> process;
  std::optional<realtime::AbortableTask> task;
  {
    auto guard = co_await slot->lock.lock();
    process = std::move(slot->state.preview_process);
    task = std::exchange(slot->state.preview_task, std::nullopt);
    slot->state.preview_writer.reset();
  }
  if (task) task->abort();
  auto killing = kill_helper(process);
  co_await std::move(killing);
}

asio::awaitable<core::CoreResult<void>> start_camera_preview(std::shared_ptr<core::AppState> state,
                                                             std::string device_id, CameraHooks hooks) {
  auto fail = [&](std::string text) { return fail_camera(state, std::move(text)); };
  auto stopping = camera_preview_stop(state);
  co_await std::move(stopping);
  auto slot = camera_slot(*state);
  std::optional<HelperSession> pending;
  {
    auto guard = co_await slot->lock.lock();
    pending = std::exchange(slot->state.pending_helper, std::nullopt);
  }
  auto helper_call = helper_with_selection(state, std::move(pending), device_id, hooks, "preview send SelectCamera");
  auto selected = co_await std::move(helper_call);
  if (!selected) co_return std::unexpected(selected.error());
  HelperSession helper = std::move(*selected);
  {
    auto guard = co_await slot->lock.lock();
    slot->state.preview_process = std::move(helper.child);
    slot->state.preview_writer = std::move(helper.writer);
  }
  auto read_call = capture::read_msg_until(*helper.reader, std::chrono::steady_clock::now() + hooks.answer_wait);
  auto first = co_await std::move(read_call);
  std::optional<std::string> failure = "Camera preview could not start. Please try again.";
  if (auto* msg = std::get_if<capture::CaptureMsg>(&first)) {
    if (std::holds_alternative<capture::Format>(*msg) || std::holds_alternative<capture::Frame>(*msg) ||
        std::holds_alternative<capture::FrameI420>(*msg)) {
      failure.reset();
    } else if (auto* error = std::get_if<capture::Error>(msg)) {
      failure = is_permission_text(error->message) ? std::string(kBlocked) : "Camera preview failed: " + error->message;
    }
  }
  if (failure) {
    auto stopping_again = camera_preview_stop(state);
    co_await std::move(stopping_again);
    auto failing = fail(std::move(*failure));
    co_return std::unexpected(co_await std::move(failing));
  }
  auto sink_call = camera_preview_sink(state, std::make_shared<std::atomic<std::uint32_t>>(0), nullptr);
  FramePumpConfig config = co_await std::move(sink_call);
  auto task = realtime::spawn_abortable(
      state->executor(), [state, socket = helper.reader, config = std::move(config)]() mutable {
        return camera_preview_task(state, std::move(socket), std::move(config));
      });
  helper.reader.reset();
  {
    auto guard = co_await slot->lock.lock();
    slot->state.preview_task = std::move(task);
  }
  co_return core::CoreResult<void>{};
}

asio::awaitable<void> camera_stop(std::shared_ptr<core::AppState> state, std::optional<std::uint64_t> expected) {
  auto slot = camera_slot(*state);
  std::optional<std::string> track;
  std::shared_ptr<livekit::LocalVideoSource> source;
  std::shared_ptr<HelperChild> process;
  std::optional<realtime::AbortableTask> task;
  std::optional<HelperSession> pending;
  std::shared_ptr<const CameraEventSink> sink;
  std::shared_ptr<livekit::Room> room;
  {
    auto guard = co_await slot->lock.lock();
    CameraState& camera = slot->state;
    if (expected && *expected != camera.camera_generation) co_return;
    track = std::exchange(camera.camera_track, std::nullopt);
    source = std::move(camera.camera_source);
    process = std::move(camera.helper_process);
    task = std::exchange(camera.stream_task, std::nullopt);
    pending = std::exchange(camera.pending_helper, std::nullopt);
    camera.helper_writer.reset();
    if (!track && !source && !process && !task && !pending) co_return;
    sink = camera.camera_event_sink;
    ++camera.camera_generation;
    auto voice = voice::voice_session_slot(*state);
    auto voice_guard = co_await voice->lock.lock();
    room = voice->session.room;
  }
  if (task) task->abort();
  auto killing = kill_helper(process);
  co_await std::move(killing);
  if (pending) {
    auto killing_pending = kill_helper(pending->child);
    co_await std::move(killing_pending);
  }
  if (room && track) {
    auto unpublishing = room->unpublish(*track);
    auto done = co_await std::move(unpublishing);
    if (!done) core::diag_logf("{} unpublish error: {}", kTag, done.error().text);
  }
  room.reset();
  source.reset();
  if (sink) (*sink)(screenshare::LocalStopped{});
}

asio::awaitable<void> set_camera_max_height(std::shared_ptr<core::AppState> state,
                                            std::optional<std::uint32_t> max_height) {
  auto slot = camera_slot(*state);
  auto guard = co_await slot->lock.lock();
  slot->state.height_ceiling->store(max_height.value_or(0));
  const std::uint32_t now = slot->state.height_ceiling->load();
  core::diag_logf("{} ceiling now {}", kTag, now ? fmt::format("Some({})", now) : std::string("None"));
}

asio::awaitable<void> subscribe_camera_events(std::shared_ptr<core::AppState> state,
                                              std::shared_ptr<const CameraEventSink> sink) {
  auto slot = camera_slot(*state);
  auto guard = co_await slot->lock.lock();
  slot->state.camera_event_sink = std::move(sink);
}

asio::awaitable<core::CoreResult<void>> start_camera(std::shared_ptr<core::AppState> state, std::string device_id,
                                                     std::optional<std::uint32_t> max_height, CameraHooks hooks) {
  auto fail = [&](std::string text) { return fail_camera(state, std::move(text)); };
  auto room_call = current_room(state);
  auto room = co_await std::move(room_call);
  if (!room) co_return std::unexpected(core::CoreError::message(kNotInCall));

  auto slot = camera_slot(*state);
  bool running = false;
  {
    auto guard = co_await slot->lock.lock();
    const CameraState& camera = slot->state;
    running = camera.camera_track || camera.helper_process || camera.stream_task;
  }
  if (running) {
    auto stopping = camera_stop(state, std::nullopt);
    co_await std::move(stopping);
  }
  std::optional<HelperSession> pending;
  {
    auto guard = co_await slot->lock.lock();
    slot->state.height_ceiling->store(max_height.value_or(0));
    pending = std::exchange(slot->state.pending_helper, std::nullopt);
  }
  auto helper_call = helper_with_selection(state, std::move(pending), device_id, hooks, "send SelectCamera");
  auto selected = co_await std::move(helper_call);
  if (!selected) co_return std::unexpected(selected.error());
  HelperSession helper = std::move(*selected);
  std::uint64_t generation = 0;
  {
    auto guard = co_await slot->lock.lock();
    slot->state.helper_process = std::move(helper.child);
    slot->state.helper_writer = std::move(helper.writer);
    generation = ++slot->state.camera_generation;
  }
  // From here every failure goes through the stop step, which kills the committed helper.
  auto stop_then_fail = [&](std::string text) -> asio::awaitable<core::CoreError> {
    auto stopping = camera_stop(state, std::nullopt);
    co_await std::move(stopping);
    auto failing = fail(std::move(text));
    co_return co_await std::move(failing);
  };
  auto overtaken = [&]() -> asio::awaitable<bool> {
    auto generation_call = current_generation(state);
    co_return co_await std::move(generation_call) != generation;
  };

  auto read_call = capture::read_msg_until(*helper.reader, std::chrono::steady_clock::now() + hooks.answer_wait);
  auto first = co_await std::move(read_call);
  std::optional<FirstPicture> picture;
  std::string failure;
  if (auto* msg = std::get_if<capture::CaptureMsg>(&first)) {
    if (auto* format = std::get_if<capture::Format>(msg)) picture = FirstPicture{format->width, format->height};
    else if (auto* frame = std::get_if<capture::Frame>(msg)) picture = FirstPicture{frame->width, frame->height};
    else if (auto* planes = std::get_if<capture::FrameI420>(msg)) picture = FirstPicture{planes->width, planes->height};
    else if (auto* error = std::get_if<capture::Error>(msg))
      failure = is_permission_text(error->message) ? std::string(kBlocked) : "Camera capture failed: " + error->message;
    else failure = "Camera capture failed (protocol error). Please try again.";
  } else if (std::holds_alternative<capture::DeadlinePassed>(first)) {
    failure = "Camera capture timed out waiting for video. Please try again.";
  } else {
    auto moved_call = overtaken();
    if (co_await std::move(moved_call)) co_return core::CoreResult<void>{};
    if (auto* error = std::get_if<capture::ReadError>(&first)) failure = "Camera read error: " + read_error_text(*error);
    else failure = "Camera capture ended before it started. Please try again.";
  }
  if (!picture) {
    auto failing = stop_then_fail(std::move(failure));
    co_return std::unexpected(co_await std::move(failing));
  }
  const std::uint32_t width = picture->width & ~1u;
  const std::uint32_t height = picture->height & ~1u;
  {
    auto moved_call = overtaken();
    if (co_await std::move(moved_call)) co_return core::CoreResult<void>{};
  }
  if (width == 0 || height == 0) {
    auto failing = stop_then_fail("Camera returned an invalid frame size. Please try again.");
    co_return std::unexpected(co_await std::move(failing));
  }

  auto source = livekit::LocalVideoSource::create(false);
  const livekit::PublishOptions options{.name = "camera",
                                        .source = livekit::TrackSource::camera,
                                        .video_codec = livekit::VideoCodec::vp8,
                                        .max_bitrate = camera_bitrate(width, height),
                                        .max_framerate = double(kCameraFps)};
  core::diag_logf("{} publishing camera track {}x{} @ {}fps", kTag, width, height, kCameraFps);
  auto publish_call = room->publish_video(source, options);
  auto published = co_await std::move(publish_call);
  if (!published) {
    core::diag_logf("{} publish error: {}", kTag, published.error().text);
    auto failing = stop_then_fail("Could not publish the camera to the call. Check your connection and try again.");
    co_return std::unexpected(co_await std::move(failing));
  }
  const std::string sid = published->sid;
  auto withdraw = [&]() -> asio::awaitable<void> {
    auto unpublishing = room->unpublish(sid);
    co_await std::move(unpublishing);
  };
  std::shared_ptr<std::atomic<std::uint32_t>> ceiling;
  {
    auto guard = co_await slot->lock.lock();
    if (slot->state.camera_generation == generation) ceiling = slot->state.height_ceiling;
  }
  if (!ceiling) {
    auto withdrawing = withdraw();
    co_await std::move(withdrawing);
    co_return core::CoreResult<void>{};
  }
  auto sink_call = camera_preview_sink(state, ceiling, source);
  FramePumpConfig config = co_await std::move(sink_call);
  auto task = realtime::spawn_abortable(state->executor(), [state, socket = helper.reader, config = std::move(config),
                                                            generation]() mutable {
    return camera_stream_task(state, std::move(socket), std::move(config), generation);
  });
  helper.reader.reset();
  {
    auto guard = co_await slot->lock.lock();
    CameraState& camera = slot->state;
    if (camera.camera_generation != generation) {
      guard.unlock();
      task.abort();
      auto withdrawing = withdraw();
      co_await std::move(withdrawing);
      co_return core::CoreResult<void>{};
    }
    camera.camera_source = source;
    camera.camera_track = sid;
    camera.stream_task = std::move(task);
    if (camera.camera_event_sink) (*camera.camera_event_sink)(screenshare::LocalStarted{width, height});
  }
  co_return core::CoreResult<void>{};
}

asio::awaitable<void> camera_stream_task(std::shared_ptr<core::AppState> state, std::shared_ptr<HelperSocket> socket,
                                         FramePumpConfig config, std::uint64_t generation) {
  auto pump = screenshare::frame_pump_start(state->runtime(), std::move(config));
  screenshare::ClosePumpOnExit closing{pump};
  auto pumping = pump_helper_pictures(*socket, *pump);
  auto end = co_await std::move(pumping);
  if (!end) co_return;
  std::string text;
  switch (end->kind) {
    case StreamEnd::Kind::HelperError:
      core::diag_logf("{} helper error mid-stream: {}", kTag, end->detail);
      text = "Camera capture failed: " + end->detail;
      break;
    case StreamEnd::Kind::ReadFailed:
      core::diag_logf("{} reader error: {}", kTag, end->detail);
      text = "Lost the camera-capture connection. Please try again.";
      break;
    case StreamEnd::Kind::Closed:
      core::diag_logf("{} helper closed socket mid-stream", kTag);
      text = "Camera stopped: the capture device went away.";
      break;
  }
  core::spawn_task(state->executor(),
                   [state, generation, text] { return report_camera_failure(state, generation, text); });
}

asio::awaitable<void> camera_preview_task(std::shared_ptr<core::AppState> state, std::shared_ptr<HelperSocket> socket,
                                          FramePumpConfig config) {
  auto pump = screenshare::frame_pump_start(state->runtime(), std::move(config));
  screenshare::ClosePumpOnExit closing{pump};
  auto pumping = pump_helper_pictures(*socket, *pump);
  auto end = co_await std::move(pumping);
  if (!end) co_return;
  if (end->kind == StreamEnd::Kind::HelperError)
    core::diag_logf("{} preview helper error mid-stream: {}", kTag, end->detail);
  else if (end->kind == StreamEnd::Kind::ReadFailed)
    core::diag_logf("{} preview reader error: {}", kTag, end->detail);
}

asio::awaitable<void> report_camera_failure(std::shared_ptr<core::AppState> state, std::uint64_t generation,
                                            std::string text) {
  auto generation_call = current_generation(state);
  if (co_await std::move(generation_call) != generation) co_return;
  auto stopping = camera_stop(state, generation);
  co_await std::move(stopping);
  auto sink_call = installed_sink(state);
  auto sink = co_await std::move(sink_call);
  if (sink) (*sink)(screenshare::LocalError{std::move(text)});
}

}  // namespace venlox::engine::camera
