/*
 * Runs the common sequence for publishing a local video track, with the parts that differ supplied
 * as callbacks in LocalVideoSteps. A start needs a room, stops whatever runs, obtains a helper,
 * publishes the track and sets a reading task going. The generation number returned when the
 * helper is kept goes into the later steps. A start that finds itself overtaken withdraws its own
 * track and still reports success.
 */
#include "venlox/engine/screenshare/local_video.hpp"

#include <fmt/format.h>

#include "venlox/core/diag.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"

namespace venlox::engine::screenshare {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> stop_what_runs(const LocalVideoSteps& steps) {
  auto running_call = steps.running();
  if (!co_await std::move(running_call)) co_return;
  auto stopping = steps.stop();
  co_await std::move(stopping);
}

// The end of a start that a stop or a newer start overtook once its track was out.
asio::awaitable<core::CoreResult<void>> overtaken(std::shared_ptr<livekit::Room> room, const PublishedVideo& video,
                                                  const std::string& tag) {
  auto withdrawing = withdraw_track(std::move(room), video.publication.sid, tag);
  co_await std::move(withdrawing);
  co_return core::CoreResult<void>{};
}

}  // namespace

// Invalid data carries its own message; otherwise a set I/O code supplies the text, with the
// message as fallback.
std::string read_error_text(const capture::ReadError& error) {
  if (error.invalid_data) return error.message;
  return error.io ? error.io.message() : error.message;
}

asio::awaitable<std::shared_ptr<livekit::Room>> call_room(std::shared_ptr<core::AppState> state) {
  auto voice = voice::voice_session_slot(*state);
  // The lock covers only the copying of the pointer, so the caller awaits later steps without
  // holding it.
  auto guard = co_await voice->lock.lock();
  co_return voice->session.room;
}

asio::awaitable<void> withdraw_track(std::shared_ptr<livekit::Room> room, std::string sid, std::string tag) {
  auto unpublishing = room->unpublish(sid);
  auto done = co_await std::move(unpublishing);
  if (!done) core::diag_logf("{} withdrawing track {}: {}", tag, sid, done.error().text);
}

void store_height_ceiling(std::atomic<std::uint32_t>& ceiling, std::optional<std::uint32_t> max_height,
                          const char* tag) {
  // Zero stands for no ceiling: 720 logs "Some(720)", while an absent height and 0 both log
  // "None".
  ceiling.store(max_height.value_or(0));
  const std::uint32_t now = ceiling.load();
  core::diag_logf("{} ceiling now {}", tag, now ? fmt::format("Some({})", now) : std::string("None"));
}

asio::awaitable<core::CoreResult<void>> start_local_video(std::shared_ptr<core::AppState> state,
                                                          LocalVideoSteps steps) {
  auto room_call = call_room(state);
  auto room = co_await std::move(room_call);
  if (!room) co_return std::unexpected(core::CoreError::message(kNotInCall));
  auto stopping = stop_what_runs(steps);
  co_await std::move(stopping);

  auto helper_call = steps.ready_helper();
  auto helper = co_await std::move(helper_call);
  if (!helper) co_return std::unexpected(std::move(helper.error()));
  auto keep_helper_call = steps.keep_helper(*helper);
  const std::uint64_t generation = co_await std::move(keep_helper_call);

  auto publish_call = steps.publish(room, *helper, generation);
  auto published = co_await std::move(publish_call);
  // The publish step may settle the whole start itself; its answer, success or failure, is then
  // returned unchanged.
  if (auto* answer = std::get_if<core::CoreResult<void>>(&published)) co_return std::move(*answer);
  const PublishedVideo& video = std::get<PublishedVideo>(published);

  auto config_call = steps.pump_config(generation, video);
  auto config = co_await std::move(config_call);
  if (!config) {
    auto ending = overtaken(room, video, steps.log_tag);
    co_return co_await std::move(ending);
  }
  auto task = steps.reading_task(room, helper->reader, std::move(*config), generation);
  // The reading task has been given the reader, so this start drops its own hold on it.
  helper->reader.reset();
  auto keep_track_call = steps.keep_track(generation, video, task);
  if (co_await std::move(keep_track_call)) co_return core::CoreResult<void>{};
  // The task is told to stop before its track is withdrawn.
  task.abort();
  auto ending = overtaken(room, video, steps.log_tag);
  co_return co_await std::move(ending);
}

}  // namespace venlox::engine::screenshare
