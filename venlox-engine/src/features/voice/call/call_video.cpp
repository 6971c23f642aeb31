/*
 * Passes the events of a call's video on to followers that registered hooks for them. The list of
 * followers lives in a slot of the app state, and follow_call_video fills it. Each event function
 * names one hook and lets run_followers await it for one follower after another, so an event
 * function completes only when the last hook has.
 */
#include "venlox/engine/voice/call/call_video.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "venlox/core/session_slots.hpp"

namespace venlox::engine::voice {

namespace asio = boost::asio;

namespace {

// The followers of one account session's calls, in the order they were added.
class CallVideoFollowers {
 public:
  // A follower that registers again replaces its old hooks and keeps its place in the order, so no
  // event reaches it twice.
  void add(CallVideoHooks hooks) {
    std::lock_guard guard(mutex_);
    auto same = std::find_if(followers_.begin(), followers_.end(),
                             [&](const CallVideoHooks& entry) { return entry.follower == hooks.follower; });
    if (same != followers_.end()) *same = std::move(hooks);
    else followers_.push_back(std::move(hooks));
  }
  // A copy, so that no hook runs under the mutex.
  std::vector<CallVideoHooks> now() const {
    std::lock_guard guard(mutex_);
    return followers_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CallVideoHooks> followers_;
};

// Runs that hook of every follower that has it, one after the other, each with its own copy of
// the arguments.
template <class Hook, class... Args>
asio::awaitable<void> run_followers(std::shared_ptr<core::AppState> state, Hook CallVideoHooks::*hook, Args... args) {
  // The copy lives in the coroutine until the end, which keeps the hooks alive across each await.
  // A follower added meanwhile is first reached by the next event.
  const std::vector<CallVideoHooks> followers = core::session_slots_of<CallVideoFollowers>(*state)->now();
  for (const auto& hooks : followers) {
    const Hook& run = hooks.*hook;
    // A follower may leave hooks empty, and calling an empty std::function would throw.
    if (!run) continue;
    // The arguments are not moved, since the next follower needs them too. A slow hook delays
    // those after it, and an exception from one ends the round.
    auto running = run(state, args...);
    co_await std::move(running);
  }
}

}  // namespace

void follow_call_video(core::AppState& state, CallVideoHooks hooks) {
  core::session_slots_of<CallVideoFollowers>(state)->add(std::move(hooks));
}

// Whoever awaits this goes on only after every follower's hook for the ending room has finished.
asio::awaitable<void> call_room_ending(std::shared_ptr<core::AppState> state, RoomEnd end) {
  auto each = run_followers(state, &CallVideoHooks::room_ending, end);
  co_await std::move(each);
}

asio::awaitable<void> call_video_subscribed(std::shared_ptr<core::AppState> state, std::shared_ptr<livekit::Room> room,
                                            std::string identity, livekit::TrackPublication track) {
  auto each = run_followers(state, &CallVideoHooks::video_subscribed, std::move(room), std::move(identity),
                            std::move(track));
  co_await std::move(each);
}

asio::awaitable<void> call_video_unsubscribed(std::shared_ptr<core::AppState> state, std::string track_key) {
  auto each = run_followers(state, &CallVideoHooks::video_unsubscribed, std::move(track_key));
  co_await std::move(each);
}

asio::awaitable<void> call_member_gone(std::shared_ptr<core::AppState> state, std::string identity) {
  auto each = run_followers(state, &CallVideoHooks::member_gone, std::move(identity));
  co_await std::move(each);
}

}  // namespace venlox::engine::voice
