/*
 * Runs the user's own screen share, from the launch of the capture helper to the published track
 * and its withdrawal, and answers the commands around it. `start_screen_share` puts one start's
 * values in a `ShareStart` and hands `start_local_video` a table of steps bound to them;
 * afterwards `screenshare_audio_loop` reads the helper's messages and feeds pictures to the pump.
 * What a start and a stop share lies in `ScreenShareState`, behind the slot's lock. Its
 * `share_generation` goes up when a helper is kept and when a share is stopped, so a coroutine
 * that waited can compare its number and learn whether its share is still the current one. Slow
 * endings such as killing the helper or unpublishing run after the lock is released.
 */
#include "venlox/engine/screenshare/share_commands.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "venlox/core/diag.hpp"
#include "venlox/core/media_server/media_server.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/engine/screenshare/local_video.hpp"
#include "venlox/engine/screenshare/remote_video.hpp"
#include "venlox/engine/screenshare/shared_audio.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"

namespace venlox::engine::screenshare {

namespace asio = boost::asio;

namespace {

constexpr const char* kTag = "[screenshare]";
// Multiplied by the share's rate to give the track's bit rate: 30 frames a second allow 3,900,000
// bits a second, and the highest rate of 60 allows 7,800,000, which fits the 32-bit product.
constexpr std::uint32_t kBitsPerFrame = 130'000;

const char* const kUnsupportedText =
    "Screen sharing isn't available on this desktop. Your desktop environment doesn't provide a screen-sharing backend "
    "(xdg-desktop-portal ScreenCast). GNOME, KDE or an X11 session support it.";

std::string ascii_folded(std::string_view text) {
  std::string out(text);
  // The lambda takes `unsigned char` because `std::tolower` is undefined for negative values,
  // which a plain `char` holds for bytes above 127 where it is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// True once a stop or a newer start has raised the generation past the caller's number. It takes
// the slot's lock itself, so callers ask with that lock free, and the answer can be out of date as
// soon as it returns; a step that writes to the state has to compare again under its own hold of
// the lock.
asio::awaitable<bool> generation_moved(std::shared_ptr<core::AppState> state, std::uint64_t generation) {
  auto slot = screen_share_slot(*state);
  auto guard = co_await slot->lock.lock();
  co_return slot->state.share_generation != generation;
}

// The returned pointer shares ownership, so the sink stays alive for a call made after the lock is
// released, even when a new subscription replaces it in between.
asio::awaitable<std::shared_ptr<const ShareEventSink>> installed_share_sink(std::shared_ptr<core::AppState> state) {
  auto slot = screen_share_slot(*state);
  auto guard = co_await slot->lock.lock();
  co_return slot->state.share_event_sink->get();
}

// Logs, tells the interface, and gives the command's error.
asio::awaitable<core::CoreError> fail_share(std::shared_ptr<core::AppState> state, std::string message) {
  core::diag_logf("{} capture failed: {}", kTag, message);
  auto sink_call = installed_share_sink(state);
  auto sink = co_await std::move(sink_call);
  // The message is copied here because the same text also becomes the command's error just below.
  if (sink) (*sink)(LocalError{message});
  co_return core::CoreError::message(std::move(message));
}

// A frame or announced size: rounded down to even, then the generation and zero checks.
asio::awaitable<ShareOutcome> announced_size(std::shared_ptr<core::AppState> state, std::uint64_t generation,
                                                      std::uint32_t width, std::uint32_t height,
                                                      const std::optional<capture::AudioFormat>& audio) {
  // Clearing the lowest bit turns 1367 into 1366 and leaves 1366 alone. A side of 1 becomes 0,
  // which is why the zero test has to come after the rounding.
  width &= ~1u;
  height &= ~1u;
  auto moved_call = generation_moved(state, generation);
  // Asked before the size is judged, so that a start which has already been replaced ends quietly
  // instead of reporting a bad size.
  if (co_await std::move(moved_call)) co_return outcome::Superseded{};
  if (width == 0 || height == 0) {
    core::diag_logf("{} helper announced zero-size format", kTag);
    co_return outcome::Failed{"Screen capture returned an invalid source size. Please try again."};
  }
  co_return outcome::Ready{width, height, audio};
}

// The pieces of a share taken out of the state by a stop.
struct TakenShare {
  std::optional<livekit::LocalTrackPublication> screen_publication;
  std::shared_ptr<livekit::LocalVideoSource> screen_source;
  std::optional<livekit::LocalTrackPublication> audio_publication;
  std::shared_ptr<livekit::LocalAudioSource> audio_source;
  std::shared_ptr<HelperChild> helper;
  std::optional<realtime::AbortableTask> pump_task;
  // Lets `screen_share_stop` return without an event or a new generation when no share was there,
  // and lets `keep_share_helper` skip the release when it displaced nothing.
  bool anything() const { return screen_publication || screen_source || helper || pump_task; }
};

}  // namespace

// A missing rate becomes 30, and a given one is held between 1 and 60: 0 gives 1 and 144 gives 60.
// A missing height becomes 0, which `initial_source_size` reads as no ceiling.
ShareLimits share_limits(std::optional<std::uint32_t> max_framerate, std::optional<std::uint32_t> max_height) {
  ShareLimits limits;
  limits.rate = std::clamp<std::uint32_t>(max_framerate.value_or(30), 1, 60);
  limits.ceiling = max_height.value_or(0);
  return limits;
}

// Works out a 16:9 size for the ceiling, with both sides even and at least 2. No ceiling, or one
// of 2160 and above, gives 1920x1080.
std::pair<std::uint32_t, std::uint32_t> initial_source_size(std::uint32_t ceiling) {
  if (ceiling == 0 || ceiling >= 2160) return {1920, 1080};
  // Adding 1080, half the divisor, rounds to the nearest whole number, and the 64-bit product
  // cannot overflow. A ceiling of 721 gives 2769720 / 2160 = 1282 and a height of 720 after the
  // even rounding; a ceiling of 1 gives 2x2.
  const std::uint32_t width = std::max<std::uint32_t>((std::uint64_t{3840} * ceiling + 1080) / 2160, 2);
  const std::uint32_t height = std::max<std::uint32_t>(ceiling, 2);
  return {width & ~1u, height & ~1u};
}

// The name is matched without regard to case, so "VP9" and "vp9" are the same. A missing or
// unknown name falls back to VP8 rather than failing the start.
livekit::VideoCodec screenshare_codec(const std::optional<std::string>& value) {
  if (!value) return livekit::VideoCodec::vp8;
  const std::string name = ascii_folded(*value);
  if (name == "vp9") return livekit::VideoCodec::vp9;
  if (name == "av1") return livekit::VideoCodec::av1;
  if (name == "h264") return livekit::VideoCodec::h264;
  if (name == "h265") return livekit::VideoCodec::h265;
  return livekit::VideoCodec::vp8;
}

// Reads helper messages until one settles the start: a format or a picture gives the size, an
// error or the end of the stream gives the reason for failing. The deadline is a fixed point in
// time, so messages passed over on the way do not lengthen the wait. `socket` is held by reference
// and has to outlive this coroutine.
asio::awaitable<ShareOutcome> wait_first_format(std::shared_ptr<core::AppState> state, HelperSocket& socket,
                                                std::uint64_t generation,
                                                std::chrono::steady_clock::time_point deadline) {
  core::diag_logf("{} awaiting video format from helper", kTag);
  int skipped = 0;
  std::optional<capture::AudioFormat> audio;
  for (;;) {
    auto read_call = capture::read_msg_until(socket, deadline);
    auto result = co_await std::move(read_call);
    if (std::holds_alternative<capture::DeadlinePassed>(result))
      co_return outcome::Failed{"Screen capture timed out waiting for a source. Please try again."};
    if (auto* error = std::get_if<capture::ReadError>(&result)) {
      // A stop raises the generation before it kills the helper, so a broken read may only be the
      // result of that stop. Checking first turns it into `Superseded`, and the user sees no error
      // for a share that was ended on purpose. The end of the stream below is treated the same
      // way.
      auto moved_call = generation_moved(state, generation);
      if (co_await std::move(moved_call)) co_return outcome::Superseded{};
      core::diag_logf("{} helper read error: {}", kTag, read_error_text(*error));
      co_return outcome::Failed{"Lost the screen-capture connection. Please try again."};
    }
    if (std::holds_alternative<capture::EndOfStream>(result)) {
      auto moved_call = generation_moved(state, generation);
      if (co_await std::move(moved_call)) co_return outcome::Superseded{};
      core::diag_logf("{} helper closed socket before format", kTag);
      co_return outcome::Failed{"Screen capture ended before it started. Please try again."};
    }
    auto& msg = std::get<capture::CaptureMsg>(result);
    if (auto* format = std::get_if<capture::Format>(&msg)) {
      core::diag_logf("{} helper announced {}x{}", kTag, format->width, format->height);
      auto checked = announced_size(state, generation, format->width, format->height, audio);
      co_return co_await std::move(checked);
    }
    // A helper may send a picture without announcing a format. Its size then stands in for the
    // announcement, while the picture itself is not passed on; the share shows from the next one.
    const capture::Frame* bgrx = std::get_if<capture::Frame>(&msg);
    const capture::FrameI420* i420 = std::get_if<capture::FrameI420>(&msg);
    if (bgrx || i420) {
      const std::uint32_t width = bgrx ? bgrx->width : i420->width;
      const std::uint32_t height = bgrx ? bgrx->height : i420->height;
      core::diag_logf("{} helper sent frame before format; deriving {}x{}", kTag, width, height);
      auto checked = announced_size(state, generation, width, height, audio);
      co_return co_await std::move(checked);
    }
    // These kinds belong to choosing a source and say nothing of the picture's size. A few are
    // tolerated, but the count is limited so that a helper which sends nothing else fails with a
    // protocol error before the deadline.
    if (std::holds_alternative<capture::SourceList>(msg) || std::holds_alternative<capture::Selection>(msg) ||
        std::holds_alternative<capture::CameraList>(msg) || std::holds_alternative<capture::CameraSelection>(msg) ||
        std::holds_alternative<capture::SetMaxHeight>(msg)) {
      ++skipped;
      core::diag_logf("{} skipping unexpected picker message before format (skipped {}); still waiting for format",
                      kTag, skipped);
      if (skipped > kMaxSkippedPickerMessages)
        co_return outcome::Failed{"Screen capture failed (protocol error). Please try again."};
      continue;
    }
    if (auto* sound = std::get_if<capture::AudioFormat>(&msg)) {
      core::diag_logf("[screenshare/audio] helper announced {} Hz x{} before video format", sound->sample_rate,
                      sound->channels);
      // Kept until the video size is known and then returned inside `Ready`, since there is no
      // published share yet to attach the sound to. A later announcement replaces an earlier one.
      audio = *sound;
      continue;
    }
    // Sound that arrives before the first picture is dropped, as nothing can carry it yet.
    if (std::holds_alternative<capture::AudioFrame>(msg)) continue;
    // `Error` is the one kind left at this point. A new kind added to `CaptureMsg` needs its own
    // branch above, or this `std::get` throws.
    const auto& text = std::get<capture::Error>(msg).message;
    // An error marked as audio costs only the sound: the interface is told, and the wait for a
    // picture goes on. The format is cleared so that `Ready` does not promise sound the helper has
    // just withdrawn.
    if (auto reason = strip_audio_prefix(text)) {
      core::diag_logf("[screenshare/audio] unavailable: {}", *reason);
      audio.reset();
      auto emit_call = emit_share_event(state, LocalAudioUnavailable{*reason});
      co_await std::move(emit_call);
      continue;
    }
    core::diag_logf("{} helper error: {}", kTag, text);
    // The tests run on the lowercase copy, while the log keeps the helper's own wording.
    // "Cancelled by user" matches the start of the text and "Dialog dismissed" matches inside it,
    // and both give `Cancelled`, which later ends the start without an error. Text that fits none
    // of the patterns becomes a general failure.
    const std::string folded = ascii_folded(text);
    if (folded.starts_with("unsupported:") || folded.find("no screencast") != std::string::npos)
      co_return outcome::Unsupported{kUnsupportedText};
    if (folded.starts_with("cancel:") || folded.starts_with("cancelled") || folded.find("dismiss") != std::string::npos)
      co_return outcome::Cancelled{};
    co_return outcome::Failed{"Screen capture could not start. Check screen-capture permission and try again."};
  }
}

// A rate of 30 with sound gives the arguments `--audio --max-fps 30`. The height ceiling is not
// among them; it reaches the helper with the selection in `send_share_selection`.
HelperLaunch screen_share_launch(const ShareLimits& limits, bool with_audio) {
  HelperLaunch launch;
  launch.socket_prefix = "venlox-capture";
  launch.log_tag = kTag;
  if (with_audio) launch.extra_args.push_back("--audio");
  launch.extra_args.push_back("--max-fps");
  launch.extra_args.push_back(std::to_string(limits.rate));
  launch.messages = screen_share_helper_messages();
  return launch;
}

namespace {

// Takes a share's pieces out of the state, under its lock; `release_share` ends them after it.
TakenShare take_share(ScreenShareState& share) {
  TakenShare taken;
  // The optionals go through `std::exchange` because a moved-from optional still counts as holding
  // a value, and the state would seem to keep a share it had given up. A moved-from `shared_ptr`
  // is empty already, so a plain move is enough for those.
  taken.screen_publication = std::exchange(share.screen_publication, std::nullopt);
  taken.screen_source = std::move(share.screen_source);
  taken.audio_publication = std::exchange(share.shared_audio_publication, std::nullopt);
  taken.audio_source = std::move(share.shared_audio_source);
  taken.helper = std::move(share.helper);
  taken.pump_task = std::exchange(share.pump_task, std::nullopt);
  // When this was the last owner, the writer's destructor shuts down the sending side of the
  // helper's socket.
  share.helper_writer.reset();
  return taken;
}

// Ends what was taken: the pump, the helper, and the share's tracks in the call.
asio::awaitable<void> release_share(std::shared_ptr<core::AppState> state, TakenShare taken,
                                    std::shared_ptr<livekit::Room> room) {
  // From here the playback mixer no longer feeds the share's echo canceller.
  {
    auto voice = voice::voice_session_slot(*state);
    auto voice_guard = co_await voice->lock.lock();
    clear_shared_audio_ref(*state);
  }
  // The reading task is aborted before the helper is killed. In the other order the task could see
  // its socket close, take that for a capture that ended by itself, and report a failure for an
  // ordinary stop.
  if (taken.pump_task) taken.pump_task->abort();
  if (taken.helper) {
    auto killing = taken.helper->kill_and_wait();
    co_await std::move(killing);
  }
  if (room) {
    using namespace asio::experimental::awaitable_operators;
    // The closure owns the captured `room` that both coroutines use, so it has to stay alive until
    // `both` has been awaited. A missing publication is simply passed over, and a failed unpublish
    // is logged without holding up the rest of the release.
    auto unpublish = [room](std::optional<livekit::LocalTrackPublication> publication,
                            const char* tag) -> asio::awaitable<void> {
      if (!publication) co_return;
      auto call = room->unpublish(publication->sid);
      auto done = co_await std::move(call);
      if (!done) core::diag_logf("{} unpublish error: {}", tag, done.error().text);
    };
    // The two withdrawals run at the same time, and the release goes on when both are done.
    auto both = unpublish(taken.screen_publication, "[screenshare]") &&
                unpublish(taken.audio_publication, "[screenshare/audio]");
    co_await std::move(both);
  }
}

}  // namespace

// Without `expected` this ends whatever share there is. With a number it ends only that share: a
// call for generation 7 returns at once when the state is already at 8, so a late report from an
// old share cannot end its successor.
asio::awaitable<void> screen_share_stop(std::shared_ptr<core::AppState> state, std::optional<std::uint64_t> expected) {
  auto slot = screen_share_slot(*state);
  TakenShare taken;
  std::shared_ptr<const ShareEventSink> sink;
  std::shared_ptr<livekit::Room> room;
  {
    auto guard = co_await slot->lock.lock();
    ScreenShareState& share = slot->state;
    if (expected && *expected != share.share_generation) co_return;
    taken = take_share(share);
    sink = share.share_event_sink->get();
    if (!taken.anything()) co_return;
    // Raised in the same hold of the lock that empties the state, so a start still waiting on its
    // helper or its publish finds its number out of date and does not put its track back.
    ++share.share_generation;
    auto room_call = call_room(state);
    room = co_await std::move(room_call);
  }
  auto releasing = release_share(state, std::move(taken), std::move(room));
  co_await std::move(releasing);
  // Sent last, when the helper has ended and the tracks have been withdrawn or the attempt has
  // been logged.
  if (sink) (*sink)(LocalStopped{});
}

// The generation has to be checked before the stop, because the stop raises it. The interface
// hears `LocalStopped` from the stop first and the error after it, so the message is the last word
// on the share.
asio::awaitable<void> report_share_failure(std::shared_ptr<core::AppState> state, std::uint64_t generation,
                                           std::string message) {
  auto moved_call = generation_moved(state, generation);
  if (co_await std::move(moved_call)) co_return;
  auto stopping = screen_share_stop(state, generation);
  co_await std::move(stopping);
  auto sink_call = installed_share_sink(state);
  auto sink = co_await std::move(sink_call);
  if (sink) (*sink)(LocalError{std::move(message)});
}

namespace {

// The share's session: every helper message after the first picture, frames to the pump,
// until the helper fails, dies or closes; then the failure report. An abort by the stop ends
// it at its next wait without a report.
asio::awaitable<void> screenshare_audio_loop(std::shared_ptr<core::AppState> state,
                                             std::shared_ptr<HelperSocket> socket, FramePumpConfig config,
                                             std::weak_ptr<livekit::Room> room, std::uint64_t generation,
                                             std::optional<capture::AudioFormat> early_audio) {
  auto pump = frame_pump_start(state->runtime(), std::move(config));
  ClosePumpOnExit close_pump{pump};
  SharedAudio audio;
  // The helper may have announced its sound before the first picture, when `wait_first_format` was
  // reading. That announcement will not come through this loop again, so it is acted on here.
  if (early_audio) {
    auto publishing = screenshare_audio_publish(state, audio, room, *early_audio);
    co_await std::move(publishing);
  }
  capture::FramePool spare;
  std::string message;
  for (;;) {
    pump->take_spare(spare);
    auto read_call = capture::read_msg_pooled(*socket, spare);
    auto result = co_await std::move(read_call);
    // Looked at before the result, because an aborted read can come back as a plain read error.
    // Without this check a deliberate stop would be logged and reported as a lost connection.
    auto cancelled = co_await asio::this_coro::cancellation_state;
    if (cancelled.cancelled() != asio::cancellation_type::none) co_return;
    if (auto* error = std::get_if<capture::ReadError>(&result)) {
      core::diag_logf("{} reader error mid-share: {}", kTag, read_error_text(*error));
      message = "Lost the screen-capture connection. Please try sharing again.";
      break;
    }
    if (std::holds_alternative<capture::EndOfStream>(result)) {
      core::diag_logf("{} helper closed socket mid-share", kTag);
      message = "Screen sharing stopped: the capture source ended.";
      break;
    }
    auto& msg = std::get<capture::CaptureMsg>(result);
    // Pictures and sound are handled in the order they arrive. Kinds without a branch here, such
    // as the picker's messages, are dropped and the loop reads on.
    if (auto* frame = std::get_if<capture::Frame>(&msg)) {
      pump->submit(pump_frame_of(std::move(*frame)));
    } else if (auto* planes = std::get_if<capture::FrameI420>(&msg)) {
      pump->submit(pump_frame_of(std::move(*planes)));
    } else if (auto* announced = std::get_if<capture::AudioFormat>(&msg)) {
      auto publishing = screenshare_audio_publish(state, audio, room, *announced);
      co_await std::move(publishing);
    } else if (auto* sound = std::get_if<capture::AudioFrame>(&msg)) {
      // A local copy of the pointer keeps the source alive through the call below. While no audio
      // track is published the pointer is empty, and the callback answers false without pushing.
      const auto source = audio.source;
      shared_audio_frame(audio, *sound,
                         [&source](std::span<const std::int16_t> samples) { return source && source->push(samples); });
    } else if (auto* error = std::get_if<capture::Error>(&msg)) {
      // As before the first picture, an audio error ends only the sound, and the loop goes on with
      // the video. Any other error ends the share.
      if (auto reason = strip_audio_prefix(error->message)) {
        auto stopping = shared_audio_stop(state, audio, room, *reason);
        co_await std::move(stopping);
        continue;
      }
      core::diag_logf("{} helper error mid-share: {}", kTag, error->message);
      message = "Screen capture failed. Please try sharing again.";
      break;
    }
  }
  // The report runs as a task of its own because it calls `screen_share_stop`, which aborts
  // `pump_task`, the task this coroutine runs in. Awaited here, the stop would cancel itself
  // halfway through.
  core::spawn_task(state->executor(), [state, generation, message] {
    return report_share_failure(state, generation, message);
  });
}

// Builds the pump's settings so that one picture can serve both the call and the local preview. It
// reads and may add to `share`, so it is called under the slot's lock, as `share_pump_config`
// does.
FramePumpConfig local_preview_source(core::AppState& app, ScreenShareState& share,
                                     std::shared_ptr<livekit::LocalVideoSource> source, std::uint32_t rate) {
  FramePumpConfig config;
  config.sink.wants = video_slot_for_track(share, kLocalPreviewKey);
  config.sink.key = kLocalPreviewKey;
  // The closure shares ownership of the source, so the source lives at least as long as the pump's
  // settings do.
  config.sink.publish = [source](const livekit::I420Picture& picture) { source->push(picture); };
  // The pump is given the shared ceiling itself and not its present value, so a later
  // `set_screen_share_max_height` reaches a share that is already running.
  config.sink.max_height = share.height_ceiling;
  config.sink.hub = core::media_server_slots(app)->video_sinks;
  config.gate.min_interval = share_gate_interval(rate);
  return config;
}

}  // namespace

namespace {

// One start's own values, which its steps share.
struct ShareStart {
  std::shared_ptr<core::AppState> state;
  ShareLimits limits;
  StartShareArgs args;
  LaunchOverride override_launch;
  // What the helper said of the shared sound before its first picture.
  std::optional<capture::AudioFormat> audio;
};

// A helper or a reading task counts as well as a publication, so a start that has kept its helper
// but not yet published its track is already running.
asio::awaitable<bool> share_running(std::shared_ptr<core::AppState> state) {
  auto reading = with_locked(screen_share_slot(*state), [](const ScreenShareState& share) {
    return share.screen_publication || share.helper || share.pump_task;
  });
  co_return co_await std::move(reading);
}

// The user's choice, when the start names one; the error's text when it could not be written.
asio::awaitable<std::optional<std::string>> send_share_selection(HelperWriter& writer, const ShareStart& start) {
  // An empty result means success here, also when there is no selection and so nothing to send; a
  // text is the write error.
  if (!start.args.selection) co_return std::nullopt;
  capture::Selection selection = *start.args.selection;
  // The sound flag and the limits come from the start and replace whatever the selection carried,
  // so the helper is given the same clamped rate as the track's settings.
  selection.with_audio = start.args.with_audio;
  selection.limits = capture::CaptureLimits{.max_fps = start.limits.rate, .max_height = start.limits.ceiling};
  const capture::CaptureMsg select = selection;
  auto write_call = capture::write_msg(writer.socket(), select);
  auto written = co_await std::move(write_call);
  if (written) co_return std::nullopt;
  co_return written.error().message();
}

// Stores the ceiling, launches the helper and sends it the selection. On failure the interface is
// told and the error returned; the share's state holds no part of the new helper yet, so there is
// nothing there to undo but the ceiling.
asio::awaitable<std::expected<HelperSession, core::CoreError>> share_ready_helper(std::shared_ptr<ShareStart> start) {
  const auto store_ceiling = [ceiling = start->limits.ceiling](ScreenShareState& share) {
    share.height_ceiling->store(ceiling);
  };
  auto storing = with_locked(screen_share_slot(*start->state), store_ceiling);
  co_await std::move(storing);
  HelperLaunch launch = screen_share_launch(start->limits, start->args.with_audio);
  // Applied after the usual launch values are filled in, so an override can change any of them.
  if (start->override_launch) start->override_launch(launch);
  auto launch_call = launch_capture_helper(std::move(launch));
  auto launched = co_await std::move(launch_call);
  if (!launched) {
    auto failing = fail_share(start->state, launched.error().message);
    co_return std::unexpected(co_await std::move(failing));
  }
  HelperSession session = std::move(*launched);
  auto select_call = send_share_selection(*session.writer, *start);
  if (auto error = co_await std::move(select_call)) {
    core::diag_logf("{} send Select: {}", kTag, *error);
    // The session is let go before the failure is reported. The helper has not been put in the
    // state, so a stop would not find it there.
    session = HelperSession{};
    auto failing =
        fail_share(start->state, "Could not deliver the screen-share selection to the helper. Please try again.");
    co_return std::unexpected(co_await std::move(failing));
  }
  co_return std::move(session);
}

// The helper becomes the share's. Another start can have finished while this one launched its
// helper (two starts at once, the first quicker): that share is ended here as a stop ends it,
// in the same hold of the lock, so its track does not stay in the call beside the new one.
asio::awaitable<std::uint64_t> keep_share_helper(std::shared_ptr<core::AppState> state, HelperSession& helper) {
  auto slot = screen_share_slot(*state);
  TakenShare displaced;
  std::shared_ptr<const ShareEventSink> sink;
  std::uint64_t generation = 0;
  {
    auto guard = co_await slot->lock.lock();
    ScreenShareState& share = slot->state;
    displaced = take_share(share);
    share.helper = std::move(helper.child);
    share.helper_writer = std::move(helper.writer);
    // The number returned here is this share's identity for the steps that follow. If one start
    // receives 5 and another then keeps its helper and receives 6, the first finds 6 in
    // `keep_share_track` and gives up its track.
    generation = ++share.share_generation;
    sink = share.share_event_sink->get();
  }
  if (!displaced.anything()) co_return generation;
  // Read before `displaced` is moved away. The publication is stored in the same step that sends
  // `LocalStarted`, so only a share that had one needs a matching `LocalStopped`.
  const bool had_started = displaced.screen_publication.has_value();
  auto room_call = call_room(state);
  auto room = co_await std::move(room_call);
  auto releasing = release_share(state, std::move(displaced), std::move(room));
  co_await std::move(releasing);
  if (had_started && sink) (*sink)(LocalStopped{});
  co_return generation;
}

// The screen track's settings: the codec `VENLOX_SCREENSHARE_CODEC` names and the bit rate
// of the share's rate.
livekit::PublishOptions share_publish_options(const ShareLimits& limits) {
  std::optional<std::string> codec_name;
  // `getenv` gives null for an unset variable. The name then stays empty and `screenshare_codec`
  // chooses VP8.
  if (const char* env = std::getenv("VENLOX_SCREENSHARE_CODEC")) codec_name = env;
  livekit::PublishOptions options{.name = "screenshare",
                                  .source = livekit::TrackSource::screen_share,
                                  .video_codec = screenshare_codec(codec_name),
                                  .max_bitrate = limits.rate * kBitsPerFrame,
                                  .max_framerate = double(limits.rate)};
  if (options.video_codec == livekit::VideoCodec::av1 || options.video_codec == livekit::VideoCodec::h265)
    core::diag_logf("{} {} has no encoder in this build; publishing VP8", kTag,
                    livekit::video_codec_name(options.video_codec));
  return options;
}

// A published track whose helper gave no first picture: withdrawn, the share stopped unless a
// newer start superseded it, and the interface told why.
asio::awaitable<core::CoreResult<void>> share_not_ready(std::shared_ptr<core::AppState> state,
                                                        std::shared_ptr<livekit::Room> room, std::string sid,
                                                        std::uint64_t generation, ShareOutcome outcome) {
  // Withdrawn by its id and before anything else, even for a superseded start: the publication was
  // never stored in the state, so no stop could find it, and it would stay in the call.
  auto withdrawing = withdraw_track(std::move(room), std::move(sid), kTag);
  co_await std::move(withdrawing);
  // The newer share now owns the state, so this start leaves it alone and ends without an error.
  if (std::holds_alternative<outcome::Superseded>(outcome)) co_return core::CoreResult<void>{};
  auto stopping = screen_share_stop(state, generation);
  co_await std::move(stopping);
  // The user closing the picker is not a failure: the command succeeds and no error event is sent,
  // though the stop above still sends its `LocalStopped` if it found the share.
  if (std::holds_alternative<outcome::Cancelled>(outcome)) co_return core::CoreResult<void>{};
  if (auto* unsupported = std::get_if<outcome::Unsupported>(&outcome)) {
    auto sink_call = installed_share_sink(state);
    auto sink = co_await std::move(sink_call);
    if (sink) (*sink)(LocalUnsupported{unsupported->message});
    co_return std::unexpected(core::CoreError::message(unsupported->message));
  }
  auto failing = fail_share(state, std::get<outcome::Failed>(outcome).message);
  co_return std::unexpected(co_await std::move(failing));
}

// The screen track published while the helper's first picture is awaited.
asio::awaitable<PublishEnd> publish_share(std::shared_ptr<ShareStart> start, std::shared_ptr<livekit::Room> room,
                                          HelperSession& helper, std::uint64_t generation) {
  using namespace asio::experimental::awaitable_operators;
  // The source takes its size from the pictures it is given; the size the share expects is
  // only logged, so that no placeholder picture reaches the call before the real ones.
  const auto [source_width, source_height] = initial_source_size(start->limits.ceiling);
  core::diag_logf("{} screen source for about {}x{}", kTag, source_width, source_height);
  auto source = livekit::LocalVideoSource::create(true);
  auto publishing = room->publish_video(source, share_publish_options(start->limits));
  auto waiting = wait_first_format(start->state, *helper.reader, generation,
                                   std::chrono::steady_clock::now() + kFirstFormatWait);
  // Publishing and waiting for the helper overlap, so the start takes about as long as the slower
  // of the two. Both report failure as a value, so both results are there to be judged below.
  auto both_call = std::move(publishing) && std::move(waiting);
  auto both_joined = core::await_join(std::move(both_call));
  auto [published, outcome] = co_await std::move(both_joined);
  // A failed publish is judged first and decides the result, whatever the helper answered, since
  // without a track its picture size is of no use.
  if (!published) {
    core::diag_logf("{} publish error: {}", kTag, published.error().text);
    auto stopping = screen_share_stop(start->state, generation);
    co_await std::move(stopping);
    auto failing =
        fail_share(start->state, "Could not publish the screen-share to the call. Check your connection and try again.");
    core::CoreError error = co_await std::move(failing);
    co_return core::CoreResult<void>{std::unexpected(std::move(error))};
  }
  core::diag_logf("{} track published", kTag);
  const auto* ready = std::get_if<outcome::Ready>(&outcome);
  if (!ready) {
    auto ending = share_not_ready(start->state, room, published->sid, generation, std::move(outcome));
    co_return co_await std::move(ending);
  }
  // `share_reading_task` copies this value when it builds its loop, so it has to run after this
  // step has finished, or sound announced early would be lost.
  start->audio = ready->audio;
  co_return PublishedVideo{.publication = *published, .source = source, .width = ready->width, .height = ready->height};
}

// Gives no settings when the share has been stopped or replaced in the meantime. The check and the
// preview slot's creation share one hold of the lock. The lambda refers to this frame's
// parameters, which works because it is awaited before the frame ends.
asio::awaitable<std::optional<FramePumpConfig>> share_pump_config(std::shared_ptr<ShareStart> start,
                                                                  std::uint64_t generation,
                                                                  const PublishedVideo& video) {
  auto configuring = with_locked(screen_share_slot(*start->state), [&](ScreenShareState& share) {
    std::optional<FramePumpConfig> config;
    if (share.share_generation == generation)
      config = local_preview_source(*start->state, share, video.source, start->limits.rate);
    return config;
  });
  co_return co_await std::move(configuring);
}

realtime::AbortableTask share_reading_task(std::shared_ptr<ShareStart> start, std::shared_ptr<livekit::Room> room,
                                           std::shared_ptr<HelperSocket> socket, FramePumpConfig config,
                                           std::uint64_t generation) {
  // The room is held weakly, so a running share does not keep a call alive that has otherwise
  // ended. The loop is `mutable` and moves its socket and settings out when it runs, so it can be
  // run only once.
  auto loop = [state = start->state, socket = std::move(socket), config = std::move(config), generation,
               weak_room = std::weak_ptr<livekit::Room>(room), audio = start->audio]() mutable {
    return screenshare_audio_loop(state, std::move(socket), std::move(config), weak_room, generation, audio);
  };
  return realtime::spawn_abortable(start->state->executor(), std::move(loop));
}

// Makes the share complete in one hold of the lock: the track, its source and the reading task are
// stored together. On false the state is untouched and `task` has not been moved from, so it is
// still the caller's to end.
asio::awaitable<bool> keep_share_track(std::shared_ptr<core::AppState> state, std::uint64_t generation,
                                       const PublishedVideo& video, realtime::AbortableTask& task) {
  auto keeping = with_locked(screen_share_slot(*state), [&](ScreenShareState& share) {
    if (share.share_generation != generation) return false;
    share.screen_publication = video.publication;
    share.screen_source = video.source;
    share.pump_task = std::move(task);
    // Sent under the lock. A stop has to take the same lock to find this share, so its
    // `LocalStopped` cannot overtake this event.
    if (auto sink = share.share_event_sink->get()) (*sink)(LocalStarted{video.width, video.height});
    return true;
  });
  co_return co_await std::move(keeping);
}

// Each step is bound to the values it needs, and `start_local_video` supplies the rest, such as
// the generation. The steps bound to `start` share one `ShareStart` and keep it alive. `stop` is
// bound without a generation, so it ends any share that is present.
LocalVideoSteps share_start_steps(std::shared_ptr<ShareStart> start) {
  const auto state = start->state;
  return LocalVideoSteps{.log_tag = kTag,
                         .running = std::bind_front(share_running, state),
                         .stop = std::bind_front(screen_share_stop, state, std::nullopt),
                         .ready_helper = std::bind_front(share_ready_helper, start),
                         .keep_helper = std::bind_front(keep_share_helper, state),
                         .publish = std::bind_front(publish_share, start),
                         .pump_config = std::bind_front(share_pump_config, start),
                         .reading_task = std::bind_front(share_reading_task, start),
                         .keep_track = std::bind_front(keep_share_track, state)};
}

}  // namespace

asio::awaitable<core::CoreResult<void>> start_screen_share(std::shared_ptr<core::AppState> state, StartShareArgs args,
                                                           LaunchOverride override_launch) {
  // Worked out once, before `args` is moved, so the helper's arguments, its selection and the
  // track's settings all rest on the same limits.
  const ShareLimits limits = share_limits(args.max_framerate, args.max_height);
  auto start = std::make_shared<ShareStart>(ShareStart{
      .state = state, .limits = limits, .args = std::move(args), .override_launch = std::move(override_launch)});
  auto starting = start_local_video(state, share_start_steps(std::move(start)));
  co_return co_await std::move(starting);
}

// Writes to the ceiling that a running pump also holds, so the change needs no restart of the
// share and is kept when none is running.
asio::awaitable<void> set_screen_share_max_height(std::shared_ptr<core::AppState> state,
                                                  std::optional<std::uint32_t> max_height) {
  auto slot = screen_share_slot(*state);
  auto guard = co_await slot->lock.lock();
  store_height_ceiling(*slot->state.height_ceiling, max_height, kTag);
}

// Records what the interface wants of one track and, for a remote one, passes the wish on to the
// room. No `wants` means the track is hidden: its slot says so, and the subscription is paused.
asio::awaitable<void> set_video_wants(std::shared_ptr<core::AppState> state, std::string track_key,
                                      std::optional<VideoWants> wants) {
  const WantsState value = wants ? WantsState::want(*wants) : WantsState::hidden();
  auto slot = screen_share_slot(*state);
  std::optional<RemoteVideoPublication> publication;
  {
    auto guard = co_await slot->lock.lock();
    ScreenShareState& share = slot->state;
    (void)video_slot_for_track(share, track_key);
    // The call above creates the slot when the key is new, so this `find` always succeeds. Wants
    // may therefore arrive before the track itself and are kept for it.
    share.video_wants.find(track_key)->second.write(value);
    if (auto found = share.remote_videos.find(track_key); found != share.remote_videos.end())
      publication = found->second;
  }
  // A track without a remote publication, such as the local preview, is done once its slot is
  // written. The publication was copied under the lock, so the request to the room below runs
  // without holding it.
  if (!publication) co_return;
  auto room = publication->room.lock();
  if (!room) co_return;
  livekit::VideoWants request;
  if (wants) {
    // The rate stays ours to apply: the service is asked only for a layer of this size.
    request = livekit::VideoWants{.enabled = true, .width = wants->width, .height = wants->height, .fps = 0};
  } else {
    core::diag_logf("{} {}: hidden, pausing subscription", kTag, track_key);
    request = livekit::VideoWants{.enabled = false};
  }
  auto asking = room->set_video_wants(publication->track_sid, request);
  co_await std::move(asking);
}

// Gives the loopback address where the interface can read the pictures, or nothing while either
// the port or the token is absent.
asio::awaitable<std::optional<std::string>> screenshare_ws_url(std::shared_ptr<core::AppState> state) {
  auto port_call = core::media_server_slots(*state)->port.get();
  const auto port = co_await std::move(port_call);
  auto token_call = state->account().media_token.get();
  const auto token = co_await std::move(token_call);
  if (!port || !token) co_return std::nullopt;
  co_return fmt::format("ws://127.0.0.1:{}/ws/screenshare/{}", *port, *token);
}

// Replaces the earlier sink, as there is room for one. A null sink removes it, and then nothing is
// replayed.
asio::awaitable<void> subscribe_screen_share_events(std::shared_ptr<core::AppState> state,
                                                    std::shared_ptr<const ShareEventSink> sink) {
  auto slot = screen_share_slot(*state);
  auto guard = co_await slot->lock.lock();
  slot->state.share_event_sink->set(sink);
  // Under the lock, so the replay comes before any later event of the other senders.
  if (sink) replay_remote_videos(slot->state, *sink);
}

}  // namespace venlox::engine::screenshare
