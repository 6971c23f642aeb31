/*
 * Runs the local camera through a separate capture helper process: lists devices, shows a preview,
 * and publishes the camera as a video track in a call. The state sits in one CameraSlot per
 * session and is read and changed under its async lock, while helper launches, socket reads and
 * kills happen with the lock released. Listing leaves its helper waiting in the slot, and the next
 * preview or call start takes it over. Since a stop or another start can slip in between those
 * steps, camera_generation is raised at each takeover and stop, and later steps compare their own
 * number with it before they act or report.
 */
#include "venlox/engine/camera/camera_commands.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "venlox/capture/stream.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/media_server/media_server.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/engine/screenshare/local_video.hpp"

namespace venlox::engine::camera {

namespace asio = boost::asio;
using screenshare::FramePumpConfig;
using screenshare::HelperLaunch;
using screenshare::HelperSocket;
using screenshare::read_error_text;

namespace {

constexpr const char* kTag = "[camera]";
constexpr const char* kBlocked =
    "Camera access is blocked. Grant Camera permission in System Settings \u2192 Privacy & Security, then try again.";
constexpr const char* kSelectionLost = "Could not deliver the camera selection to the helper. Please try again.";
// Feeds both the pump's gate interval and the published track's max_framerate, so the two stay in
// step.
constexpr std::uint32_t kCameraFps = 30;

// A null child is a no-op, so the stop paths can pass whatever they took out of the slot. The
// child comes by reference, so the caller's pointer must live until the await is over.
asio::awaitable<void> kill_helper(const std::shared_ptr<HelperChild>& child) {
  if (!child) co_return;
  auto killing = child->kill_and_wait();
  co_await std::move(killing);
}

// The number can be out of date as soon as the lock is released. That is enough to drop stale work
// early; code that changes the slot compares again under its own hold of the lock.
asio::awaitable<std::uint64_t> current_generation(std::shared_ptr<core::AppState> state) {
  auto slot = camera_slot(*state);
  auto guard = co_await slot->lock.lock();
  co_return slot->state.camera_generation;
}

// Returns a shared pointer so the sink can be called after the lock is released, even if
// subscribe_camera_events replaces it in the meantime.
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
  // An empty result means success here, so callers treat a value as the failure.
  if (written) co_return std::nullopt;
  co_return written.error().message();
}

// How a helper's reading loop ended on its own.
struct StreamEnd {
  enum class Kind { HelperError, ReadFailed, Closed } kind;
  // Holds the helper's message or the read error's text; empty for Closed.
  std::string detail;
};

// Pictures to the pump, everything else skipped, until the helper fails or ends; none when
// the task was aborted.
asio::awaitable<std::optional<StreamEnd>> pump_helper_pictures(HelperSocket& socket, screenshare::FramePump& pump) {
  capture::FramePool spare;
  for (;;) {
    // The pool outlives the single turn: it is topped up from the pump before each read and then
    // handed to that read.
    pump.take_spare(spare);
    auto read_call = capture::read_msg_pooled(socket, spare);
    auto result = co_await std::move(read_call);
    // Checked before the result is looked at, because an abort can also surface as a failed read.
    // Without this order a deliberate stop could come back as ReadFailed and be reported as a lost
    // connection.
    auto cancelled = co_await asio::this_coro::cancellation_state;
    if (cancelled.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    if (auto* error = std::get_if<capture::ReadError>(&result))
      co_return StreamEnd{StreamEnd::Kind::ReadFailed, read_error_text(*error)};
    if (std::holds_alternative<capture::EndOfStream>(result)) co_return StreamEnd{StreamEnd::Kind::Closed, {}};
    auto& msg = std::get<capture::CaptureMsg>(result);
    // Both picture layouts are turned into the pump's own frame type. A message such as Format
    // matches none of the branches and the loop reads on; an Error message ends it.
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

// Camera events share the screen share's JSON shape, so each alternative of CameraEvent must be
// one that share_event_json accepts.
api::ordered_json camera_event_json(const CameraEvent& event) {
  return std::visit([](const auto& e) { return screenshare::share_event_json(e); }, event);
}

// Callers keep the returned pointer in a local, so the slot outlives the lock guard they take on
// it.
std::shared_ptr<CameraSlot> camera_slot(core::AppState& state) { return core::session_slots_of<CameraSlot>(state); }

HelperLaunch camera_launch() {
  HelperLaunch launch;
  launch.socket_prefix = "venlox-camera";
  launch.log_tag = kTag;
  launch.extra_args = {"--mode", "camera"};
  // Texts meant for the user: launch_camera_helper passes the launch error's message on unchanged
  // to the event sink and to its caller.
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

// Looks for either word anywhere, ignoring ASCII case, so "Access Denied" matches. A match makes
// the callers show the system settings hint in place of the helper's own text. The lambda takes
// unsigned char because std::tolower is undefined for negative values.
bool is_permission_text(std::string_view text) {
  std::string folded(text);
  std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return folded.find("permission") != std::string::npos || folded.find("denied") != std::string::npos;
}

// Allows 2.1 bits per second for each pixel, held between 500,000 and 5,000,000. 1280x720 gives
// 1,935,360; 320x240 would give 161,280 and is raised to the minimum; 2560x1440 would give
// 7,741,440 and is cut to the maximum. The product is taken in 64 bits so large sizes do not wrap
// before the clamp.
std::uint32_t camera_bitrate(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t raw = std::uint64_t(width) * height * 210 / 100;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(raw, 500'000, 5'000'000));
}

// Sends one text to the log, to the installed sink as LocalError, and back as the error to return.
// The sink gets a copy because the text is moved into the result afterwards. It takes the camera
// lock through installed_sink, so it must not be awaited while that lock is held.
asio::awaitable<core::CoreError> fail_camera(std::shared_ptr<core::AppState> state, std::string text) {
  core::diag_logf("{} capture failed: {}", kTag, text);
  auto sink_call = installed_sink(state);
  auto sink = co_await std::move(sink_call);
  if (sink) (*sink)(screenshare::LocalError{text});
  co_return core::CoreError::message(std::move(text));
}

// A failure has already gone through fail_camera when this returns, so callers just pass the error
// on; reporting it again would send the sink a second LocalError.
asio::awaitable<std::expected<HelperSession, core::CoreError>> launch_camera_helper(std::shared_ptr<core::AppState> state,
                                                                                   const CameraHooks& hooks) {
  HelperLaunch launch = camera_launch();
  // The hook sees the finished settings and may change them before the process is launched.
  if (hooks.launch) hooks.launch(launch);
  auto launch_call = screenshare::launch_capture_helper(std::move(launch));
  auto launched = co_await std::move(launch_call);
  if (launched) co_return std::move(*launched);
  auto failing = fail_camera(state, launched.error().message);
  co_return std::unexpected(co_await std::move(failing));
}

// Empty means the camera list arrived. Reading it here also takes it off the socket, so the next
// message can be the answer to the selection. On failure the helper has been killed but nothing
// reported; that is left to the caller.
asio::awaitable<std::optional<std::string>> check_first_message(HelperSession& helper, std::chrono::milliseconds wait) {
  auto read_call = capture::read_msg_until(*helper.reader, std::chrono::steady_clock::now() + wait);
  auto result = co_await std::move(read_call);
  // The default text covers a passed deadline, a read error, a closed socket and any message that
  // is neither a list nor an error.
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
    // A waiting helper had its list read by list_video_devices before it was put in the slot, so
    // checking for a first message again would wait for one that has already been consumed.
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
    // The write error's detail goes to the log alone; the user gets the general kSelectionLost
    // text. The helper is killed first because without a selection it has nothing to capture.
    core::diag_logf("{} {}: {}", kTag, send_label, *error);
    auto killing = kill_helper(helper.child);
    co_await std::move(killing);
    auto failing = fail_camera(state, kSelectionLost);
    co_return std::unexpected(co_await std::move(failing));
  }
  co_return std::move(helper);
}

}  // namespace

// Builds the pump settings for both uses of the camera. With a source, pictures also go into the
// published track; with a null source they go to the local preview alone.
asio::awaitable<FramePumpConfig> camera_preview_sink(std::shared_ptr<core::AppState> state,
                                                     std::shared_ptr<std::atomic<std::uint32_t>> ceiling,
                                                     std::shared_ptr<livekit::LocalVideoSource> source) {
  FramePumpConfig config;
  {
    // The preview's video slot is kept in the screen share's state, so that lock is needed here,
    // not the camera's. The block releases it before the rest of the settings are filled in.
    auto share = screenshare::screen_share_slot(*state);
    auto guard = co_await share->lock.lock();
    config.sink.wants = screenshare::video_slot_for_track(share->state, screenshare::kLocalCameraPreviewKey);
  }
  config.sink.key = screenshare::kLocalCameraPreviewKey;
  // The closure owns a reference to the source, which keeps it alive for as long as the pump can
  // push to it.
  if (source) config.sink.publish = [source](const livekit::I420Picture& picture) { source->push(picture); };
  config.sink.max_height = std::move(ceiling);
  config.sink.hub = core::media_server_slots(*state)->video_sinks;
  config.gate.min_interval = screenshare::share_gate_interval(kCameraFps);
  co_return config;
}

// Starts a fresh helper for each listing and reads its first message as the camera list. With at
// least one camera the helper stays in the slot for the next start; in the other cases it is
// killed before the answer is returned.
asio::awaitable<core::CoreResult<api::ordered_json>> list_video_devices(std::shared_ptr<core::AppState> state,
                                                                        CameraHooks hooks) {
  auto slot = camera_slot(*state);
  std::optional<HelperSession> older;
  {
    auto guard = co_await slot->lock.lock();
    // Taken out under the lock, so a start running at the same time cannot pick up the helper that
    // is about to be killed.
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
        // The exchange also catches a helper that another listing parked while this one was
        // launching. When there are no cameras `helper` is not moved from, which the kill below
        // relies on.
        replaced = none ? std::exchange(slot->state.pending_helper, std::nullopt)
                        : std::exchange(slot->state.pending_helper, std::move(helper));
      }
      // Released after the lock, so tearing down the replaced session does not hold up others
      // waiting for the slot.
      replaced.reset();
      if (none) {
        auto killing = kill_helper(helper.child);
        co_await std::move(killing);
      }
      api::ordered_json out = api::ordered_json::object();
      out["cameras"] = std::move(cameras);
      co_return out;
    }
    // From here on each way the read can end sets its own text, and all of them meet at the kill
    // and report below.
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

// Empties the preview's fields in one hold of the lock, so two overlapping stops cannot both act
// on the same process. With no preview running it does nothing, which lets start_camera_preview
// call it unconditionally. The camera in the call has fields of its own and is not touched.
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
  // The reader is aborted before the helper is killed; otherwise it could take the closing socket
  // for a helper failure.
  if (task) task->abort();
  auto killing = kill_helper(process);
  co_await std::move(killing);
}

// Ends the old preview, gets a helper with the camera selected, waits for proof that it delivers,
// and then leaves the reading to a background task. Success therefore means that a format or a
// picture has arrived, not merely that the helper was launched.
asio::awaitable<core::CoreResult<void>> start_camera_preview(std::shared_ptr<core::AppState> state,
                                                             std::string device_id, CameraHooks hooks) {
  auto fail = [&](std::string text) { return fail_camera(state, std::move(text)); };
  auto stopping = camera_preview_stop(state);
  co_await std::move(stopping);
  auto slot = camera_slot(*state);
  std::optional<HelperSession> pending;
  {
    auto guard = co_await slot->lock.lock();
    // Takes the helper left by list_video_devices, if there is one, which saves a second launch.
    pending = std::exchange(slot->state.pending_helper, std::nullopt);
  }
  auto helper_call = helper_with_selection(state, std::move(pending), device_id, hooks, "preview send SelectCamera");
  auto selected = co_await std::move(helper_call);
  if (!selected) co_return std::unexpected(selected.error());
  HelperSession helper = std::move(*selected);
  {
    auto guard = co_await slot->lock.lock();
    // Stored before the first answer is awaited, so a camera_preview_stop during the wait can find
    // the process and kill it. The reader stays here, as this function still needs it.
    slot->state.preview_process = std::move(helper.child);
    slot->state.preview_writer = std::move(helper.writer);
  }
  auto read_call = capture::read_msg_until(*helper.reader, std::chrono::steady_clock::now() + hooks.answer_wait);
  auto first = co_await std::move(read_call);
  // Stays in force for a timeout, a closed socket, a read error or an unexpected message.
  std::optional<std::string> failure = "Camera preview could not start. Please try again.";
  if (auto* msg = std::get_if<capture::CaptureMsg>(&first)) {
    // Any of the three shows that capture has begun. The message itself is used up by this check:
    // a picture that arrives first is not drawn, and the preview begins with the next one.
    if (std::holds_alternative<capture::Format>(*msg) || std::holds_alternative<capture::Frame>(*msg) ||
        std::holds_alternative<capture::FrameI420>(*msg)) {
      failure.reset();
    } else if (auto* error = std::get_if<capture::Error>(msg)) {
      failure = is_permission_text(error->message) ? std::string(kBlocked) : "Camera preview failed: " + error->message;
    }
  }
  if (failure) {
    // The process is already in the slot, so the ordinary stop both clears the fields and kills
    // it.
    auto stopping_again = camera_preview_stop(state);
    co_await std::move(stopping_again);
    auto failing = fail(std::move(*failure));
    co_return std::unexpected(co_await std::move(failing));
  }
  // The preview gets a ceiling of its own, fixed at 0, the value camera_ready_helper stores when
  // no maximum is given. set_camera_max_height therefore has no effect on it.
  auto sink_call = camera_preview_sink(state, std::make_shared<std::atomic<std::uint32_t>>(0), nullptr);
  FramePumpConfig config = co_await std::move(sink_call);
  auto task = realtime::spawn_abortable(
      state->executor(), [state, socket = helper.reader, config = std::move(config)]() mutable {
        return camera_preview_task(state, std::move(socket), std::move(config));
      });
  // The task holds its own reference to the socket; giving this one up leaves the socket's
  // lifetime to the task.
  helper.reader.reset();
  {
    auto guard = co_await slot->lock.lock();
    slot->state.preview_task = std::move(task);
  }
  co_return core::CoreResult<void>{};
}

// Ends the camera in the call together with any waiting helper. Without `expected` it stops
// whatever is there; with it, only the camera of that generation, so a late failure from
// generation 4 cannot take down generation 5. The fields are emptied under the lock, and the slow
// work is done on the locals afterwards.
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
    // With nothing to end, no LocalStopped is sent and the generation stays as it was. A waiting
    // helper alone is enough to go on, so stopping after a mere listing still kills it and sends
    // the event.
    if (!track && !source && !process && !task && !pending) co_return;
    sink = camera.camera_event_sink;
    // From now on camera_overtaken is true for a start that is still under way, which makes it end
    // quietly at its next check.
    ++camera.camera_generation;
    auto room_call = screenshare::call_room(state);
    room = co_await std::move(room_call);
  }
  // Aborted before the helper dies, so the reading loop does not take the closing socket for a
  // device that went away.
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
    // A failed unpublish is just logged: the helper is already gone and the slot already empty, so
    // the stop carries on.
    if (!done) core::diag_logf("{} unpublish error: {}", kTag, done.error().text);
  }
  room.reset();
  source.reset();
  // Sent last and outside the lock, once the helper has ended and the unpublish has been tried.
  if (sink) (*sink)(screenshare::LocalStopped{});
}

// Writes into the same atomic that camera_pump_config hands to the running pump, so the new limit
// reaches a live camera without a restart.
asio::awaitable<void> set_camera_max_height(std::shared_ptr<core::AppState> state,
                                            std::optional<std::uint32_t> max_height) {
  auto slot = camera_slot(*state);
  auto guard = co_await slot->lock.lock();
  screenshare::store_height_ceiling(*slot->state.height_ceiling, max_height, kTag);
}

// There is one sink at a time, and a new one replaces the old. A null sink turns events off, since
// each sender tests the pointer first. A sender that has already copied the old pointer still
// finishes with the old sink.
asio::awaitable<void> subscribe_camera_events(std::shared_ptr<core::AppState> state,
                                              std::shared_ptr<const CameraEventSink> sink) {
  auto slot = camera_slot(*state);
  auto guard = co_await slot->lock.lock();
  slot->state.camera_event_sink = std::move(sink);
}

namespace {

// One start's own values, which its steps share.
struct CameraStart {
  std::shared_ptr<core::AppState> state;
  std::string device_id;
  // None is stored as 0 in the slot's ceiling.
  std::optional<std::uint32_t> max_height;
  CameraHooks hooks;
};

// Any one of the three counts: while a start is under way the helper is stored well before there
// is a track. A helper merely waiting after a listing does not count as a running camera.
asio::awaitable<bool> camera_running(std::shared_ptr<core::AppState> state) {
  auto reading = screenshare::with_locked(camera_slot(*state), [](const CameraState& camera) {
    return camera.camera_track || camera.helper_process || camera.stream_task;
  });
  co_return co_await std::move(reading);
}

// Stores the height limit and takes the waiting helper in the same hold of the lock. The limit is
// thus in place before the selection is sent, and so before the first picture can arrive.
asio::awaitable<std::expected<HelperSession, core::CoreError>> camera_ready_helper(std::shared_ptr<CameraStart> start) {
  const auto take_pending = [max_height = start->max_height](CameraState& camera) {
    camera.height_ceiling->store(max_height.value_or(0));
    return std::exchange(camera.pending_helper, std::nullopt);
  };
  auto taking = screenshare::with_locked(camera_slot(*start->state), take_pending);
  auto pending = co_await std::move(taking);
  auto helper_call = helper_with_selection(start->state, std::move(pending), start->device_id, start->hooks,
                                           "send SelectCamera");
  co_return co_await std::move(helper_call);
}

// The helper becomes the camera's. Another start can have finished while this one launched its
// helper (two starts at once, the first quicker): that camera is ended here as a stop ends it,
// in the same hold of the lock, so its track does not stay in the call beside the new one.
asio::awaitable<std::uint64_t> keep_camera_helper(std::shared_ptr<core::AppState> state, HelperSession& helper) {
  auto slot = camera_slot(*state);
  std::optional<std::string> displaced_track;
  std::shared_ptr<livekit::LocalVideoSource> displaced_source;
  std::shared_ptr<HelperChild> displaced_process;
  std::optional<realtime::AbortableTask> displaced_task;
  std::shared_ptr<const CameraEventSink> sink;
  std::uint64_t generation = 0;
  {
    // After this hold the slot owns the child and the writer, and `helper` is left with just the
    // reader, which the first answer is read from.
    auto guard = co_await slot->lock.lock();
    CameraState& camera = slot->state;
    displaced_track = std::exchange(camera.camera_track, std::nullopt);
    displaced_source = std::move(camera.camera_source);
    displaced_process = std::move(camera.helper_process);
    displaced_task = std::exchange(camera.stream_task, std::nullopt);
    camera.helper_process = std::move(helper.child);
    camera.helper_writer = std::move(helper.writer);
    // The returned number identifies this start from here on. If one start holds 7 and a second
    // then takes over with 8, the first finds itself overtaken at its next check.
    generation = ++camera.camera_generation;
    sink = camera.camera_event_sink;
  }
  if (displaced_task) displaced_task->abort();
  auto killing = kill_helper(displaced_process);
  co_await std::move(killing);
  // The sink is told of a stop just when there was a track, because keep_camera_track stores the
  // track and sends LocalStarted together. A start displaced before that point was never
  // announced.
  if (displaced_track) {
    auto room_call = screenshare::call_room(state);
    if (auto room = co_await std::move(room_call)) {
      auto withdrawing = screenshare::withdraw_track(std::move(room), std::move(*displaced_track), kTag);
      co_await std::move(withdrawing);
    }
    if (sink) (*sink)(screenshare::LocalStopped{});
  }
  co_return generation;
}

// True after a plain stop as well as after a newer start, since both raise the number.
asio::awaitable<bool> camera_overtaken(std::shared_ptr<core::AppState> state, std::uint64_t generation) {
  auto generation_call = current_generation(state);
  co_return co_await std::move(generation_call) != generation;
}

}  // namespace

// An overtaken start answers with success and no event: the user has already stopped or replaced
// that camera, and an error about it would be misleading. Otherwise the camera is stopped first,
// so the sink gets LocalStopped before LocalError.
asio::awaitable<core::CoreResult<void>> end_failed_camera_start(std::shared_ptr<core::AppState> state,
                                                                std::uint64_t generation, std::string text) {
  auto moved_call = camera_overtaken(state, generation);
  if (co_await std::move(moved_call)) co_return core::CoreResult<void>{};
  auto stopping = camera_stop(state, generation);
  co_await std::move(stopping);
  auto failing = fail_camera(state, std::move(text));
  co_return std::unexpected(co_await std::move(failing));
}

namespace {

// The helper's first answer after the selection: a picture's size, or a failure's text (none
// when the start was overtaken meanwhile).
asio::awaitable<std::variant<FirstPicture, std::optional<std::string>>> first_camera_answer(
    std::shared_ptr<CameraStart> start, HelperSession& helper, std::uint64_t generation) {
  // Any outcome becomes either a size or a text. Format, Frame and FrameI420 all carry the
  // dimensions, so whichever comes first will do.
  auto read_call = capture::read_msg_until(*helper.reader, std::chrono::steady_clock::now() + start->hooks.answer_wait);
  auto first = co_await std::move(read_call);
  if (auto* msg = std::get_if<capture::CaptureMsg>(&first)) {
    if (auto* format = std::get_if<capture::Format>(msg)) co_return FirstPicture{format->width, format->height};
    if (auto* frame = std::get_if<capture::Frame>(msg)) co_return FirstPicture{frame->width, frame->height};
    if (auto* planes = std::get_if<capture::FrameI420>(msg)) co_return FirstPicture{planes->width, planes->height};
    if (auto* error = std::get_if<capture::Error>(msg))
      co_return is_permission_text(error->message) ? std::string(kBlocked) : "Camera capture failed: " + error->message;
    co_return std::string("Camera capture failed (protocol error). Please try again.");
  }
  if (std::holds_alternative<capture::DeadlinePassed>(first))
    co_return std::string("Camera capture timed out waiting for video. Please try again.");
  // A stop kills the helper, and from this side that looks the same as a crash: the read ends
  // without a message. The generation tells the two apart, and the empty optional means that
  // nothing should be reported.
  auto moved_call = camera_overtaken(start->state, generation);
  if (co_await std::move(moved_call)) co_return std::optional<std::string>{};
  if (auto* error = std::get_if<capture::ReadError>(&first)) co_return "Camera read error: " + read_error_text(*error);
  co_return std::string("Camera capture ended before it started. Please try again.");
}

// The size of the first picture, even-sized; or the start's answer.
asio::awaitable<std::variant<FirstPicture, core::CoreResult<void>>> first_camera_picture(
    std::shared_ptr<CameraStart> start, HelperSession& helper, std::uint64_t generation) {
  auto answer_call = first_camera_answer(start, helper, generation);
  auto answer = co_await std::move(answer_call);
  if (auto* failure = std::get_if<std::optional<std::string>>(&answer)) {
    // Overtaken, so the start ends without an error.
    if (!*failure) co_return core::CoreResult<void>{};
    auto failing = end_failed_camera_start(start->state, generation, std::move(**failure));
    co_return co_await std::move(failing);
  }
  const FirstPicture& first = std::get<FirstPicture>(answer);
  // Clearing the lowest bit rounds down to even, as I420 keeps its colour planes at half the width
  // and height: 1281x721 becomes 1280x720. A side of 1 becomes 0 and is refused below.
  const FirstPicture picture{first.width & ~1u, first.height & ~1u};
  // Asked again although a size did arrive, because a stop can come between the helper's answer
  // and this point, and nothing should be published after it.
  auto moved_call = camera_overtaken(start->state, generation);
  if (co_await std::move(moved_call)) co_return core::CoreResult<void>{};
  if (picture.width == 0 || picture.height == 0) {
    auto failing =
        end_failed_camera_start(start->state, generation, "Camera returned an invalid frame size. Please try again.");
    co_return co_await std::move(failing);
  }
  co_return picture;
}

// The camera track published at the size of the first picture.
asio::awaitable<screenshare::PublishEnd> publish_camera(std::shared_ptr<CameraStart> start,
                                                        std::shared_ptr<livekit::Room> room, HelperSession& helper,
                                                        std::uint64_t generation) {
  // The size must be known before publishing, since the bitrate is derived from it. A start that
  // ends here passes its result through as it is, whether that is an error or the quiet success of
  // an overtaken one.
  auto picture_call = first_camera_picture(start, helper, generation);
  auto picture = co_await std::move(picture_call);
  if (auto* answer = std::get_if<core::CoreResult<void>>(&picture)) co_return std::move(*answer);
  const auto [width, height] = std::get<FirstPicture>(picture);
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
    // The helper is already in the slot and capturing, so the failure has to go through the full
    // stop and not just return an error.
    auto failing = end_failed_camera_start(
        start->state, generation, "Could not publish the camera to the call. Check your connection and try again.");
    co_return co_await std::move(failing);
  }
  // The source travels with the publication because it is needed twice more: camera_pump_config
  // feeds it and keep_camera_track stores it in the slot.
  co_return screenshare::PublishedVideo{.publication = *published, .source = source, .width = width, .height = height};
}

asio::awaitable<std::optional<FramePumpConfig>> camera_pump_config(std::shared_ptr<core::AppState> state,
                                                                   std::uint64_t generation,
                                                                   const screenshare::PublishedVideo& video) {
  // Hands out the slot's own atomic, not a copy of its value, so later height changes are seen.
  // Null stands for an overtaken start and turns into an empty result.
  auto ceiling_call = screenshare::with_locked(camera_slot(*state), [generation](CameraState& camera) {
    return camera.camera_generation == generation ? camera.height_ceiling : nullptr;
  });
  auto ceiling = co_await std::move(ceiling_call);
  if (!ceiling) co_return std::nullopt;
  auto sink_call = camera_preview_sink(state, std::move(ceiling), video.source);
  co_return co_await std::move(sink_call);
}

// The camera's reading task has no use for the room: a failure report stops the camera.
realtime::AbortableTask camera_reading_task(std::shared_ptr<core::AppState> state, std::shared_ptr<livekit::Room>,
                                            std::shared_ptr<HelperSocket> socket, FramePumpConfig config,
                                            std::uint64_t generation) {
  // The task carries its start's generation, so a failure it reports later can be matched against
  // the camera that is current by then.
  return realtime::spawn_abortable(state->executor(), [state, socket = std::move(socket), config = std::move(config),
                                                       generation]() mutable {
    return camera_stream_task(state, std::move(socket), std::move(config), generation);
  });
}

// The comparison and the storing share one hold of the lock. A stop thus comes either before, and
// this returns false, or after, and it finds the track and task to end. On false `task` has not
// been moved from and still belongs to the caller.
asio::awaitable<bool> keep_camera_track(std::shared_ptr<core::AppState> state, std::uint64_t generation,
                                        const screenshare::PublishedVideo& video, realtime::AbortableTask& task) {
  auto keeping = screenshare::with_locked(camera_slot(*state), [&](CameraState& camera) {
    if (camera.camera_generation != generation) return false;
    camera.camera_source = video.source;
    camera.camera_track = video.publication.sid;
    camera.stream_task = std::move(task);
    // Sent inside the lock so that a stop, which needs the same lock first, cannot get its
    // LocalStopped in ahead. The sink must therefore not wait for the camera lock.
    if (camera.camera_event_sink) (*camera.camera_event_sink)(screenshare::LocalStarted{video.width, video.height});
    return true;
  });
  co_return co_await std::move(keeping);
}

// Fits the camera into the start sequence of screenshare::start_local_video. Each bind fixes the
// leading arguments and leaves the rest, such as the generation, to be supplied there. The stop is
// bound without an expected generation, so it ends whichever camera is running.
screenshare::LocalVideoSteps camera_start_steps(std::shared_ptr<CameraStart> start) {
  const auto state = start->state;
  return screenshare::LocalVideoSteps{.log_tag = kTag,
                                      .running = std::bind_front(camera_running, state),
                                      .stop = std::bind_front(camera_stop, state, std::nullopt),
                                      .ready_helper = std::bind_front(camera_ready_helper, start),
                                      .keep_helper = std::bind_front(keep_camera_helper, state),
                                      .publish = std::bind_front(publish_camera, start),
                                      .pump_config = std::bind_front(camera_pump_config, state),
                                      .reading_task = std::bind_front(camera_reading_task, state),
                                      .keep_track = std::bind_front(keep_camera_track, state)};
}

}  // namespace

asio::awaitable<core::CoreResult<void>> start_camera(std::shared_ptr<core::AppState> state, std::string device_id,
                                                     std::optional<std::uint32_t> max_height, CameraHooks hooks) {
  // Shared ownership lets the bound steps keep these values for as long as they need them,
  // independent of this function's parameters.
  auto start = std::make_shared<CameraStart>(CameraStart{
      .state = state, .device_id = std::move(device_id), .max_height = max_height, .hooks = std::move(hooks)});
  auto starting = screenshare::start_local_video(state, camera_start_steps(std::move(start)));
  co_return co_await std::move(starting);
}

// Reads the helper's pictures for the camera in the call until it fails, closes or is aborted. An
// abort ends the task silently; the other ends are logged with their detail and turned into a text
// for the user.
asio::awaitable<void> camera_stream_task(std::shared_ptr<core::AppState> state, std::shared_ptr<HelperSocket> socket,
                                         FramePumpConfig config, std::uint64_t generation) {
  auto pump = screenshare::frame_pump_start(state->runtime(), std::move(config));
  // Closes the pump on every way out of this coroutine, including the early return after an abort.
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
  // Runs as a task of its own because the report calls camera_stop, which aborts the stream task,
  // and that is this one. Awaited here, it could be cut off before the sink hears of the failure.
  core::spawn_task(state->executor(),
                   [state, generation, text] { return report_camera_failure(state, generation, text); });
}

// Unlike the stream task it reports to the log alone: a preview that breaks off sends no event,
// and a closed socket is not even logged. The slot keeps the preview's process and task until
// camera_preview_stop clears them.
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

// Drops a report whose camera has since been stopped or replaced. For the current one the sink
// hears LocalStopped from camera_stop first and then LocalError with the reason.
asio::awaitable<void> report_camera_failure(std::shared_ptr<core::AppState> state, std::uint64_t generation,
                                            std::string text) {
  auto generation_call = current_generation(state);
  if (co_await std::move(generation_call) != generation) co_return;
  auto stopping = camera_stop(state, generation);
  co_await std::move(stopping);
  // Fetched after the stop, so the error goes to the sink that is installed by then.
  auto sink_call = installed_sink(state);
  auto sink = co_await std::move(sink_call);
  if (sink) (*sink)(screenshare::LocalError{std::move(text)});
}

}  // namespace venlox::engine::camera
