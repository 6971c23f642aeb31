/*
 * Brings the connected rooms in line with a wanted list: rooms not named are left, new ones get a
 * token and a detached connect task, and each connected room ends up in the registry with an
 * abortable event task. A room moves from the registry's connecting map to its rooms map, and both
 * are touched only under the registry lock. Since the lock is released across network calls, each
 * try carries an attempt number, which is checked again after every such wait. Aborts and room
 * closes run after the lock is released.
 */
#include "venlox/engine/realtime/room_connection.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "venlox/core/diag.hpp"
#include "venlox/engine/realtime/livekit_connector.hpp"
#include "venlox/engine/realtime/subscription.hpp"

namespace venlox::engine::realtime {

namespace {

namespace asio = boost::asio;

struct ConnectRequest {
  std::string room_id;
  std::string url;
  std::string token;
  std::string user_id;
  // Number given by plan_rooms; the connect task carries it along to prove that its try is still
  // the current one.
  std::uint64_t attempt = 0;
};

struct PlannedJoin {
  std::string room_id;
  std::uint64_t attempt = 0;
};

struct RoomPlan {
  std::vector<std::string> leave;
  std::vector<PlannedJoin> join;
};

// True only while the connecting map still holds this very number. If a room is dropped during
// attempt 3 and asked for again as attempt 4, the task of attempt 3 finds 4 here and gives up. The
// caller must hold the registry lock.
bool is_current_attempt(const RealtimeRegistry& registry, const std::string& room_id, std::uint64_t attempt) {
  const auto found = registry.connecting.find(room_id);
  return found != registry.connecting.end() && found->second == attempt;
}

// Under one hold of the lock: what to leave and what to join, the joins marked as connecting,
// and the unnamed rooms still connecting forgotten (their connect tasks then leave them).
asio::awaitable<RoomPlan> plan_rooms(RealtimeRegistry& registry, const std::vector<std::string>& room_ids) {
  // The set removes duplicates, so a room named twice is joined once, and an empty list makes
  // every room unwanted.
  const std::set<std::string> wanted(room_ids.begin(), room_ids.end());
  auto guard = co_await hold(registry.lock);
  RoomPlan plan;
  for (const auto& [id, entry] : registry.rooms) {
    if (!wanted.contains(id)) plan.leave.push_back(id);
  }
  for (auto it = registry.connecting.begin(); it != registry.connecting.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    core::diag_logf("[realtime] room {} is no longer wanted while it connects", it->first);
    // erase returns the next entry; the erased iterator must not be advanced.
    it = registry.connecting.erase(it);
  }
  for (const auto& id : wanted) {
    // A room that is connected or on its way keeps its task and its attempt number.
    if (registry.rooms.contains(id) || registry.connecting.contains(id)) continue;
    // Counted up before use: with last_attempt at 7, two new rooms get 8 and 9. A number must not
    // come back, or an old connect task could pass for the current one.
    const std::uint64_t attempt = ++registry.last_attempt;
    registry.connecting.emplace(id, attempt);
    plan.join.push_back({.room_id = id, .attempt = attempt});
  }
  co_return plan;
}

// Takes the entry out under the lock and aborts its task after the release. A room that is not
// registered only loses its connecting mark, and nothing is logged.
asio::awaitable<void> leave_room(RealtimeRegistry& registry, const std::string& room_id) {
  std::optional<RegisteredRoom> entry;
  {
    auto guard = co_await hold(registry.lock);
    registry.connecting.erase(room_id);
    if (auto found = registry.rooms.find(room_id); found != registry.rooms.end()) {
      entry = std::move(found->second);
      registry.rooms.erase(found);
    }
  }
  if (!entry) co_return;
  if (entry->abort) entry->abort();
  core::diag_logf("[realtime] disconnected room {}", room_id);
}

// Forgets the room's attempt, unless a newer one has taken its place.
asio::awaitable<void> forget_connecting(RealtimeRegistry& registry, const std::string& room_id, std::uint64_t attempt) {
  auto guard = co_await hold(registry.lock);
  if (is_current_attempt(registry, room_id, attempt)) registry.connecting.erase(room_id);
}

// The answer holds only for the moment of the hold, so register_room checks again before it
// changes anything.
asio::awaitable<bool> still_connecting(RealtimeRegistry& registry, const std::string& room_id, std::uint64_t attempt) {
  auto guard = co_await hold(registry.lock);
  co_return is_current_attempt(registry, room_id, attempt);
}

void log_left_unwanted(const std::string& room_id) {
  core::diag_logf("[realtime] room {} connected after it was dropped; left it", room_id);
}

// Registers the room with its newly started task, unless the room was dropped while it
// connected; false then (nothing was started).
asio::awaitable<bool> register_room(std::shared_ptr<RealtimeRegistry> registry, const RoomConnectServices& services,
                                    const ConnectRequest& request, RoomConnection connection) {
  std::optional<RegisteredRoom> replaced;
  {
    auto guard = co_await hold(registry->lock);
    // The check and the registration share one hold, so the room cannot be dropped between them.
    if (!is_current_attempt(*registry, request.room_id, request.attempt)) co_return false;
    // Copied out first, because the connection itself is moved into the task below.
    auto room = connection.room;
    RoomTask task{.registry = registry, .services = services.room, .own_user_id = request.user_id, .room_id = request.room_id};
    AbortableTask started = services.spawn_room_task(
        [task = std::move(task), connection = std::move(connection)]() mutable {
          return room_event_task(std::move(task), std::move(connection));
        });
    // The id leaves connecting and enters rooms within one hold, so plan_rooms finds it in one of
    // the two and does not join it a second time.
    registry->connecting.erase(request.room_id);
    RegisteredRoom entry{.room = std::move(room), .task = started.handle, .abort = std::move(started.abort)};
    if (auto found = registry->rooms.find(request.room_id); found != registry->rooms.end()) {
      // The old entry is kept aside so that its abort can run once the lock is free.
      replaced = std::exchange(found->second, std::move(entry));
    } else {
      registry->rooms.emplace(request.room_id, std::move(entry));
    }
  }
  // Two tasks for one room would both reconnect it; the newer one stays.
  if (replaced && replaced->abort) replaced->abort();
  co_return true;
}

// The shared pointer, services and request are taken by value: the task is detached, and its
// coroutine frame must own them after connect_rooms_with has returned.
asio::awaitable<void> connect_task(std::shared_ptr<RealtimeRegistry> registry, RoomConnectServices services,
                                   ConnectRequest request) {
  auto connect_call = services.room.connect(request.url, request.token);
  auto connection = co_await std::move(connect_call);
  if (!connection) {
    core::diag_logf("[realtime] failed to connect room {}: {}", request.room_id, connection.error().text);
    // Without this the room would stay marked as connecting, and later calls would skip it instead
    // of trying again.
    auto forget_call = forget_connecting(*registry, request.room_id, request.attempt);
    co_await std::move(forget_call);
    co_return;
  }
  // Dropped while connecting: no replay for a room that is about to be left.
  auto wanted_call = still_connecting(*registry, request.room_id, request.attempt);
  if (!co_await std::move(wanted_call)) {
    log_left_unwanted(request.room_id);
    co_return;
  }
  // The subscriber hears who is already here before any event of the room's own task; each
  // of those events only while the room is still wanted, as it may be dropped meanwhile.
  RoomStillWanted still_wanted = [room_id = request.room_id, attempt = request.attempt](const RealtimeRegistry& r) {
    return is_current_attempt(r, room_id, attempt);
  };
  auto replay_call = replay_room_presence_with(*registry, services.room.resolve, request.room_id, *connection->room,
                                               request.user_id, std::move(still_wanted));
  co_await std::move(replay_call);
  // The connection is given away here whatever the result; on false it ends without a task having
  // been started.
  auto register_call = register_room(registry, services, request, std::move(*connection));
  if (!co_await std::move(register_call)) {
    log_left_unwanted(request.room_id);
    co_return;
  }
  core::diag_logf("[realtime] connected room {}", request.room_id);
  auto activity_call = write_room_activity_if_inactive(*registry, request.room_id);
  co_await std::move(activity_call);
}

// Leaves what `room_ids` does not name; the rooms still to join.
asio::awaitable<RoomPlan> plan_and_leave(RealtimeRegistry& registry, std::vector<std::string> room_ids) {
  auto plan_call = plan_rooms(registry, room_ids);
  RoomPlan plan = co_await std::move(plan_call);
  // plan_rooms has released the lock by now, and leave_room takes it afresh for each room.
  for (const auto& room_id : plan.leave) {
    auto leave_call = leave_room(registry, room_id);
    co_await std::move(leave_call);
  }
  co_return plan;
}

}  // namespace

// Starts the task on its own strand and returns a handle that reads the done flag, plus an abort
// function that may be called from any thread. The signal and both flags are shared, so the abort
// function stays valid after the task has ended.
AbortableTask spawn_abortable(asio::any_io_executor executor, TaskBody task) {
  // The task and every abort run on one strand, so the signal is never touched from two
  // threads at once.
  auto strand = asio::make_strand(std::move(executor));
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), [signal, aborted, done](std::exception_ptr error) {
                   // Empties the slot at the end of the task, so an abort that comes later emits
                   // to nobody.
                   signal->slot().clear();
                   // An aborted task may end by the abort's own error; that is no failure.
                   if (!aborted->load()) core::log_task_failure(error);
                   // Stored last, with release order, so a reader that acquires the flag also sees
                   // the work done before it.
                   done->store(true, std::memory_order_release);
                 }));
  auto abort = [strand, signal, aborted] {
    // Set before the signal is posted, so the completion handler that follows already knows the
    // error came from an abort.
    aborted->store(true);
    // A coroutine started by co_spawn reacts to terminal cancellation by default; other types
    // would be ignored unless it enables them.
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  };
  return AbortableTask{.handle = core::TaskHandle(done), .abort = std::move(abort)};
}

asio::awaitable<void> connect_rooms_with(std::shared_ptr<RealtimeRegistry> registry, RoomConnectServices services,
                                         std::vector<std::string> room_ids, std::string user_id) {
  auto leave_call = plan_and_leave(*registry, std::move(room_ids));
  const RoomPlan plan = co_await std::move(leave_call);
  // Tokens are fetched one after another, while the connects run side by side in their own tasks.
  // A failed token drops only its own room and the loop goes on.
  for (const auto& [room_id, attempt] : plan.join) {
    auto token_call = services.room.fetch_token(room_id);
    auto access = co_await std::move(token_call);
    if (!access) {
      core::diag_logf("[realtime] token error for room {}: {}", room_id, access.error().display());
      auto forget_call = forget_connecting(*registry, room_id, attempt);
      co_await std::move(forget_call);
      continue;
    }
    core::diag_logf("[realtime] connecting room {}", room_id);
    ConnectRequest request{.room_id = room_id, .url = std::move(access->url), .token = std::move(access->token), .user_id = user_id,
                           .attempt = attempt};
    // Returns without waiting for the connect, so a room may still be connecting when
    // connect_rooms_with ends.
    services.spawn_detached([registry, services, request = std::move(request)]() {
      return connect_task(registry, services, request);
    });
  }
}

asio::awaitable<void> connect_rooms(std::shared_ptr<core::AppState> state, std::vector<std::string> room_ids,
                                    std::string user_id) {
  RoomConnectServices services{
      .room = session_room_services(state, session_room_connector(state)),
      .spawn_detached = [state](TaskBody task) { state->spawn(std::move(task)); },
      // Kept in the state's task list, so a shutdown can wait for the aborted ones to end.
      .spawn_room_task =
          [weak = std::weak_ptr<core::AppState>(state), executor = state->executor()](TaskBody task) {
            AbortableTask started = spawn_abortable(executor, std::move(task));
            // The weak pointer does not prolong the state's life. If the state is gone, the task
            // still starts and its handle is only returned to the caller.
            if (auto kept = weak.lock()) kept->keep(started.handle);
            return started;
          },
  };
  auto connect_call = connect_rooms_with(realtime_registry(*state), std::move(services), std::move(room_ids), std::move(user_id));
  co_await std::move(connect_call);
}

asio::awaitable<void> leave_all_rooms(std::shared_ptr<RealtimeRegistry> registry) {
  // An empty list names no room, so every registered room is left and every connecting one
  // forgotten.
  auto leave_call = plan_and_leave(*registry, std::vector<std::string>{});
  co_await std::move(leave_call);
}

// Unlike leave_all_rooms, this also waits for each room to close, one after another.
asio::awaitable<void> close_rooms_at_exit(std::shared_ptr<RealtimeRegistry> registry) {
  std::map<std::string, RegisteredRoom> taken;
  {
    auto guard = co_await hold(registry->lock);
    // Both maps are emptied under one hold, so a connect still running finds its attempt gone and
    // does not register. The slow closes then run without the lock.
    taken = std::exchange(registry->rooms, {});
    registry->connecting.clear();
  }
  for (auto& [room_id, entry] : taken) {
    // The task is told to stop before its room is closed.
    if (entry.abort) entry.abort();
    if (!entry.room) continue;
    auto closing = entry.room->close();
    // A failed close is logged and the remaining rooms are still closed.
    if (auto closed = co_await std::move(closing); !closed)
      core::diag_logf("[shutdown] livekit room {} close failed: {}", room_id, closed.error());
  }
}

RoomConnector session_room_connector(std::shared_ptr<core::AppState> state) {
  return livekit_room_connector(std::move(state));
}

}  // namespace venlox::engine::realtime
