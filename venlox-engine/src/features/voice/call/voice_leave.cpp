#include "venlox/engine/voice/call/voice_leave.hpp"
#include "venlox/core/runtime.hpp"

#include <malloc.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/engine/voice/call/call_video.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"
#include "venlox/engine/voice/playback/remote_audio.hpp"

namespace venlox::engine::voice {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kRoomCloseLimit{5};
// How long after the room is closed its media threads are given to let go of their buffers.
constexpr std::chrono::seconds kCallMemorySettle{2};

// A call's media (each peer connection's packets and jitter buffers, every video frame copied
// between threads) is freed into the allocator's per-thread arenas, which keep it: without
// this the program stayed megabytes above its idle size long after the call (about 12 MiB after
// a screen share). A call's end is the one moment so much is freed at once, so it is handed
// back to the system then.
asio::awaitable<void> give_back_call_memory(std::weak_ptr<core::AppState> weak_state) {
  asio::steady_timer settle(co_await asio::this_coro::executor, kCallMemorySettle);
  co_await settle.async_wait(asio::use_awaitable);
  auto state = weak_state.lock();
  if (!state) co_return;
  auto trim = core::on_blocking_pool(state->runtime().blocking_pool(), [] { malloc_trim(0); });
  co_await std::move(trim);
}

asio::awaitable<void> close_room(std::weak_ptr<core::AppState> state, std::shared_ptr<livekit::Room> room) {
  using namespace asio::experimental::awaitable_operators;
  {
    asio::steady_timer limit(co_await asio::this_coro::executor, kRoomCloseLimit);
    auto leaving = room->leave();
    auto waiting = limit.async_wait(asio::use_awaitable);
    auto first = std::move(leaving) || std::move(waiting);
    auto first_joined = core::await_join(std::move(first));
    co_await std::move(first_joined);
  }
  room.reset();
  auto giving_back = give_back_call_memory(std::move(state));
  co_await std::move(giving_back);
}

}  // namespace

void close_room_detached(std::shared_ptr<core::AppState> state, std::shared_ptr<livekit::Room> room) {
  if (!room) return;
  core::spawn_task(state->executor(), [weak = std::weak_ptr(state), room = std::move(room)]() mutable {
    return close_room(weak, std::move(room));
  });
}

asio::awaitable<std::shared_ptr<livekit::Room>> teardown_voice_session(std::shared_ptr<core::AppState> state,
                                                                      std::shared_ptr<livekit::Room> room_filter,
                                                                      bool abort_session_task) {
  auto slot = voice_session_slot(*state);
  std::shared_ptr<pcmlink::AudioStream> input;
  std::optional<SpeakerStream> output;
  std::shared_ptr<livekit::Room> room;
  {
    auto guard = co_await slot->lock.lock();
    VoiceSession& session = slot->session;
    if (room_filter && session.room != room_filter) co_return nullptr;
    // Dropping the handle stops the capture thread and waits the one pass it takes to end.
    session.mic_capture.reset();
    if (abort_session_task && session.session_task) {
      session.session_task->task.abort();
      session.session_task.reset();
    }
    {
      PlaybackOutput& playback = *session.playback;
      std::lock_guard playback_guard(playback.mutex);
      clear_playback_sources(state->process(), playback);
      output = detach_voice_playback(state->process());
    }
    {
      std::lock_guard bands(session.band_levels->mutex);
      session.band_levels->entries.clear();
      session.band_levels->last_event.reset();
      session.band_levels->last_all_zero = true;
    }
    session.mic_track.reset();
    session.mic_source.reset();
    input = std::move(session.mic_stream);
    session.apm.reset();
    {
      std::lock_guard denoiser(session.rnnoise_slot->mutex);
      session.rnnoise_slot->denoiser.reset();
    }
    reset_voice_gate(session);
    {
      std::lock_guard mute_guard(session.publication_mute->mutex);
      session.publication_mute->room.reset();
      session.publication_mute->applied_room.reset();
    }
    session.input_device.reset();
    session.input_fallback_label.reset();
    session.input_generation = 0;
    session.input_opened_device.reset();
    session.e2ee.reset();
    session.mls_group_id.reset();
    session.mls_epoch = 0;
    session.key_slot = 0;
    room = std::move(session.room);
    session.session_task.reset();
  }
  if (input || output) {
    // Closing a device can wait on its worker thread: never on the runtime.
    auto speaker = std::make_shared<std::optional<SpeakerStream>>(std::move(output));
    auto drop_call = core::on_blocking_pool(state->runtime().blocking_pool(), [input = std::move(input), speaker]() mutable {
      input.reset();
      speaker->reset();
    });
    co_await std::move(drop_call);
  }
  co_return room;
}

asio::awaitable<void> leave_voice_channel(std::shared_ptr<core::AppState> state) {
  auto slot = voice_session_slot(*state);
  {
    auto guard = co_await slot->lock.lock();
    VoiceSession& session = slot->session;
    if (session.joining->load() && session.join_cancel) session.join_cancel->raise();
  }
  // The share and the camera stop while the room still stands, so their tracks are
  // withdrawn from the call.
  auto video_call = call_room_ending(state, RoomEnd::Left);
  co_await std::move(video_call);
  auto teardown_call = teardown_voice_session(state, nullptr, true);
  auto room = co_await std::move(teardown_call);
  close_room_detached(state, std::move(room));
}

}  // namespace venlox::engine::voice
