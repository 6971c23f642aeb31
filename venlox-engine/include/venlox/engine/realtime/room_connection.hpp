#pragma once
// Which realtime rooms the program is in. The interface names the rooms it wants (its groups,
// its direct-message channels, its own inbox room) and names them again whenever the list
// changes: rooms no longer named are left, new ones get a token and a connect task of their
// own, which hands a connected room to its room task and registers both. A room whose
// connection is still under way is neither started twice nor cut short; when it was dropped
// from the list meanwhile, it is left as soon as it connects instead of being registered, so
// that none of its events reaches the interface (or the next user after a sign-out).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/realtime/registry.hpp"
#include "venlox/engine/realtime/room_task.hpp"

namespace venlox::engine::realtime {

using TaskBody = std::function<boost::asio::awaitable<void>()>;

// A background task that can be stopped from outside: after `abort` it ends at its next wait,
// releases what it holds and logs nothing more. `abort` may be called from any thread, also
// after the task ended.
struct AbortableTask {
  core::TaskHandle handle;
  std::function<void()> abort;
};
AbortableTask spawn_abortable(boost::asio::any_io_executor executor, TaskBody task);

// What joining rooms needs besides the registry: the room task's own services (tokens, the
// connector, identities, ...), a way to start a connect task nobody waits for, and one to
// start a room task that can be aborted.
struct RoomConnectServices {
  RoomTaskServices room;
  std::function<void(TaskBody)> spawn_detached;
  std::function<AbortableTask(TaskBody)> spawn_room_task;
};

// Leaves the registered rooms that `room_ids` does not name, forgets the unnamed ones still
// connecting, and starts a connect task for each named room that is neither registered nor
// connecting (duplicates collapse). Returns once every new room has its token and its connect
// task; it never waits for a connection. Token failures are logged per room.
boost::asio::awaitable<void> connect_rooms_with(std::shared_ptr<RealtimeRegistry> registry, RoomConnectServices services,
                                                std::vector<std::string> room_ids, std::string user_id);
boost::asio::awaitable<void> connect_rooms(std::shared_ptr<core::AppState> state, std::vector<std::string> room_ids,
                                           std::string user_id);

// Leaves every registered room and forgets those still connecting: their tasks end wherever
// they wait (a back-off, the gate, a reconnection), as when the program goes away.
boost::asio::awaitable<void> leave_all_rooms(std::shared_ptr<RealtimeRegistry> registry);

// The exit's form: takes the whole registry out (leaving it empty), stops each room's task and
// closes each room in the registry's order, waiting for every close. A close that fails is
// logged with the room's name and the next room is closed all the same.
boost::asio::awaitable<void> close_rooms_at_exit(std::shared_ptr<RealtimeRegistry> registry);

// How the session connects to a room server: the one place its `RoomConnector` comes from.
RoomConnector session_room_connector(std::shared_ptr<core::AppState> state);

}  // namespace venlox::engine::realtime
