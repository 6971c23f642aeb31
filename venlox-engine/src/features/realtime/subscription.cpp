/*
 * Installs the sink that receives realtime events and keeps the activity flag of the connected
 * rooms in step with the presence and window settings. A new sink is followed by a presence replay
 * of the rooms connected at that moment, one after the other. A changed setting leads to a pass
 * that writes the flag to the rooms, but only if the effective activity changed. Registry fields
 * are read and set under its lock, while room calls run on copies after its release.
 */
#include "venlox/engine/realtime/subscription.hpp"

#include <utility>
#include <vector>

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_post.hpp"

namespace venlox::engine::realtime {

namespace {

// Shares ownership of the room, so it stays alive for a slow call even if its registry entry is
// swapped or removed meanwhile.
struct RoomRef {
  std::string id;
  std::shared_ptr<ConnectedRoom> room;
};

// The rooms named (every room when none is), with the effective activity, under one hold.
boost::asio::awaitable<std::pair<std::vector<RoomRef>, bool>> collect_rooms(RealtimeRegistry& registry,
                                                                          const std::optional<std::string>& room_id) {
  auto guard = co_await hold(registry.lock);
  std::vector<RoomRef> rooms;
  for (const auto& [id, entry] : registry.rooms) {
    if (!room_id || *room_id == id) rooms.push_back({id, entry.room});
  }
  co_return std::make_pair(std::move(rooms), registry.effective_activity());
}

// Runs the store under the lock; true when the effective activity differs afterwards.
template <class Store>
boost::asio::awaitable<bool> store_flag(RealtimeRegistry& registry, Store store) {
  auto guard = co_await hold(registry.lock);
  // Comparing the effective value rather than the stored flag avoids needless writes: if it was
  // false before and is still false after the store, the result is false and no pass starts.
  const bool before = registry.effective_activity();
  store(registry);
  co_return before != registry.effective_activity();
}

// Puts the new sink in place of the old one; the rooms connected at that moment.
boost::asio::awaitable<std::vector<RoomRef>> install_sink(RealtimeRegistry& registry, std::shared_ptr<RealtimeSink> sink) {
  auto guard = co_await hold(registry.lock);
  registry.sink = std::move(sink);
  std::vector<RoomRef> rooms;
  // Listed under the same hold that installs the sink, so no room can be added or removed between
  // the two steps.
  for (const auto& [id, entry] : registry.rooms) rooms.push_back({id, entry.room});
  co_return rooms;
}

// One room after the other, each replay finished before the next starts.
boost::asio::awaitable<void> replay_rooms(RealtimeRegistry& registry, const IdentityResolver& resolve,
                                          const std::vector<RoomRef>& rooms, const std::string& own_user_id) {
  for (const auto& room : rooms) {
    auto replay_call = replay_room_presence_with(registry, resolve, room.id, *room.room, own_user_id);
    co_await std::move(replay_call);
  }
}

void spawn_activity_pass(const std::shared_ptr<core::AppState>& state) {
  state->spawn([state]() -> boost::asio::awaitable<void> {
    const auto registry = realtime_registry(*state);
    auto pass_call = room_activity_pass(*registry, std::nullopt);
    co_await std::move(pass_call);
  });
}

}  // namespace

boost::asio::awaitable<void> subscribe_realtime_with(RealtimeRegistry& registry, const IdentityResolver& resolve,
                                                     std::shared_ptr<RealtimeSink> sink,
                                                     std::optional<std::string> own_user_id) {
  auto install_call = install_sink(registry, std::move(sink));
  const std::vector<RoomRef> rooms = co_await std::move(install_call);
  // The sink is in place by now, so it stays subscribed even when the replay is skipped.
  if (rooms.empty() || !own_user_id) co_return;
  auto replay_call = replay_rooms(registry, resolve, rooms, *own_user_id);
  co_await std::move(replay_call);
}

boost::asio::awaitable<void> subscribe_realtime(std::shared_ptr<core::AppState> state, std::shared_ptr<RealtimeSink> sink) {
  const auto registry = realtime_registry(*state);
  auto install_call = install_sink(*registry, std::move(sink));
  const std::vector<RoomRef> rooms = co_await std::move(install_call);
  // Nothing to replay: no request to the service at all.
  if (rooms.empty()) co_return;
  auto user_call = core::active_user_for_signing(state);
  auto user = co_await std::move(user_call);
  // A failed user lookup ends the call without an error; the new sink stays and only the replay is
  // lost.
  if (!user) co_return;
  const IdentityResolver resolve = service_identity_resolver(state);
  auto replay_call = replay_rooms(*registry, resolve, rooms, *user);
  co_await std::move(replay_call);
}

// Rooms and activity are one snapshot, so a change during the writes does not alter the value
// still being written. An id that is not registered matches nothing and the pass does no work.
boost::asio::awaitable<void> room_activity_pass(RealtimeRegistry& registry, std::optional<std::string> room_id) {
  auto collect_call = collect_rooms(registry, room_id);
  auto [rooms, active] = co_await std::move(collect_call);
  for (auto& room : rooms) {
    auto write_call = room.room->set_local_attributes({{"active", active ? "1" : "0"}});
    const RoomResult written = co_await std::move(write_call);
    // A failed write is logged and the loop moves on, so one broken room does not keep the flag
    // from the rest.
    if (!written) core::diag_logf("[realtime] activity for room {} not written: {}", room.id, written.error());
  }
}

boost::asio::awaitable<void> write_room_activity_if_inactive(RealtimeRegistry& registry, std::string room_id) {
  bool active = true;
  {
    // The inner block ends the hold before the pass, which takes the same lock itself. The pass
    // also reads the activity afresh, so a switch to active in between is written as "1".
    auto guard = co_await hold(registry.lock);
    active = registry.effective_activity();
  }
  // An active client writes nothing to the room here; only the inactive state is sent again after
  // a reconnect.
  if (active) co_return;
  auto pass_call = room_activity_pass(registry, std::move(room_id));
  co_await std::move(pass_call);
}

boost::asio::awaitable<bool> store_presence_active(RealtimeRegistry& registry, bool active) {
  auto store_call = store_flag(registry, [active](RealtimeRegistry& r) { r.presence_active = active; });
  co_return co_await std::move(store_call);
}

boost::asio::awaitable<bool> store_window_hidden(RealtimeRegistry& registry, bool hidden) {
  auto store_call = store_flag(registry, [hidden](RealtimeRegistry& r) { r.window_hidden = hidden; });
  co_return co_await std::move(store_call);
}

boost::asio::awaitable<void> set_presence_active(std::shared_ptr<core::AppState> state, bool active) {
  const auto registry = realtime_registry(*state);
  auto store_call = store_presence_active(*registry, active);
  // The caller waits only for the store; the room writes run in the background.
  if (co_await std::move(store_call)) spawn_activity_pass(state);
}

boost::asio::awaitable<void> realtime_set_hidden(std::shared_ptr<core::AppState> state, bool hidden) {
  const auto registry = realtime_registry(*state);
  auto store_call = store_window_hidden(*registry, hidden);
  if (co_await std::move(store_call)) spawn_activity_pass(state);
}

}  // namespace venlox::engine::realtime
