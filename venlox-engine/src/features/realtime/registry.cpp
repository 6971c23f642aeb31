/*
 * Reads the shared realtime registry under its async lock and sends presence events to the sink
 * registered there. Each coroutine here that reads the registry takes the lock through hold,
 * copies out a shared pointer and lets the lock go at the end of a scope, so what it found stays
 * alive even if the registry drops it.
 */
#include "venlox/engine/realtime/registry.hpp"

#include <boost/asio/this_coro.hpp>

#include "venlox/core/session_slots.hpp"

namespace venlox::engine::realtime {

std::expected<void, std::string> ChannelSink::emit(RealtimeEvent event) {
  return send_(realtime_event_text(event));
}

boost::asio::awaitable<HeldLock> hold(core::TransientAsyncMutex& mutex) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto shared = mutex.use(executor);
  auto guard = co_await shared->lock();
  // The guard travels with the lock it belongs to, so the lock object lives for as long as it is
  // held.
  co_return HeldLock{std::move(shared), std::move(guard)};
}

std::shared_ptr<RealtimeRegistry> realtime_registry(core::AppState& state) {
  return core::session_slots_of<RealtimeRegistry>(state);
}

boost::asio::awaitable<std::shared_ptr<RealtimeSink>> current_sink(RealtimeRegistry& registry) {
  auto guard = co_await hold(registry.lock);
  co_return registry.sink;
}

boost::asio::awaitable<void> emit_presence_changed(RealtimeRegistry& registry, std::string user_id, std::string room_id,
                                                   std::optional<bool> active, RoomStillWanted still_wanted) {
  std::shared_ptr<RealtimeSink> sink;
  {
    auto guard = co_await hold(registry.lock);
    // Asked under the same hold that copies the sink, so a room dropped before this point sends
    // nothing. An empty still_wanted sets no condition.
    if (still_wanted && !still_wanted(registry)) co_return;
    sink = registry.sink;
  }
  if (!sink) co_return;
  // No value gives present false and active true; a value of false gives present true and active
  // false.
  const bool present = active.has_value();
  (void)sink->emit(presence_changed_event(std::move(user_id), std::move(room_id), present, active.value_or(true)));
}

boost::asio::awaitable<std::shared_ptr<ConnectedRoom>> find_connected_room(RealtimeRegistry& registry, std::string room) {
  auto guard = co_await hold(registry.lock);
  const auto found = registry.rooms.find(room);
  if (found == registry.rooms.end()) co_return nullptr;
  co_return found->second.room;
}

}  // namespace venlox::engine::realtime
