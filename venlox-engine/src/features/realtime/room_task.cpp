/*
 * Keeps one room connected for as long as it stays registered, turning what arrives into sink
 * events, presence updates and follow-up work. The task runs its first event stream to the end,
 * then loops: wait, check the registration, fetch a token, connect, publish the new room, run the
 * new stream. The wait is either a backoff sleep or the shared gate, which lets one room probe a
 * failing server while others hold back. The helpers here touch the registry under its lock, and
 * outside calls go through the services, which the last function binds to the session.
 */
#include "venlox/engine/realtime/room_task.hpp"

#include <cmath>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/room_notices.hpp"
#include "venlox/engine/realtime/identity.hpp"
#include "venlox/engine/realtime/membership_sweep.hpp"
#include "venlox/engine/realtime/subscription.hpp"

namespace venlox::engine::realtime {

namespace {

namespace asio = boost::asio;

// Rounds to the nearest second, halves away from zero: 1.5 s gives 2, 0.4 s gives 0.
long long whole_seconds(std::chrono::nanoseconds lived) {
  return std::llround(std::chrono::duration<double>(lived).count());
}

// The user behind a data packet: its participant's client identity, the signed-in user
// included; none without a participant or when the identity names nobody.
asio::awaitable<std::optional<DataSender>> packet_sender(RoomTask& task, const std::optional<std::string>& participant) {
  if (!participant) co_return std::nullopt;
  auto resolve_call = task.services.resolve(task.room_id, std::vector<std::string>{*participant});
  const ResolvedIdentityMap resolved = co_await std::move(resolve_call);
  const auto found = resolved.find(*participant);
  // A participant the resolver left out still counts: its raw identity stands in, with an empty
  // name, so a user id may yet be read from it.
  const CachedIdentity identity = found == resolved.end() ? CachedIdentity{*participant, ""} : found->second;
  auto user = user_id_from_identity(identity.client_identity);
  if (!user || user->empty()) co_return std::nullopt;
  co_return DataSender{.user_id = std::move(*user),
                       .name = identity.name.empty() ? std::nullopt : std::optional<std::string>(identity.name)};
}

asio::awaitable<void> handle_data(RoomTask& task, const RoomEvent& event) {
  // Nobody listening: the sender is not looked up (that may ask the service).
  auto sink_call = current_sink(*task.registry);
  const std::shared_ptr<RealtimeSink> sink = co_await std::move(sink_call);
  if (!sink) co_return;
  auto sender_call = packet_sender(task, event.participant);
  const std::optional<DataSender> sender = co_await std::move(sender_call);
  auto decoded = decode_realtime_packet(event.payload, sender);
  if (!decoded) co_return;
  if (decoded->type == core::HistoryTransferNotice::kType) {
    const auto transfer_id = decoded->text("transfer_id");
    const auto word = decoded->text("event");
    // The word is handed over before the waiters are woken, so it is there when they look. A
    // notice lacking either text still wakes them.
    if (task.services.history_transfer_words && transfer_id && word) task.services.history_transfer_words->heard(*transfer_id, *word);
    if (task.services.history_transfer) task.services.history_transfer->notify_all();
  }
  // A membership notice and an accepted commit both mean the group moved on: a member still
  // at the old epoch neither reads nor hears the others until it takes the commits in.
  const bool group_moved = decoded->type == "membership_changed" || decoded->type == core::RosterChangedNotice::kType;
  // Both texts are read here because the emit below moves the decoded event away.
  const std::optional<std::string> conversation = group_moved ? decoded->text("conversation_id") : std::nullopt;
  const bool leave = decoded->text("kind") == std::optional<std::string>("leave");
  (void)sink->emit(std::move(*decoded));
  if (conversation && task.services.start_membership_sweep) {
    task.services.start_membership_sweep(*conversation, task.own_user_id, leave);
  }
}

asio::awaitable<void> emit_reconnected(RealtimeRegistry& registry, const std::string& room_id) {
  // Held over the emit, so that a subscription replaced meanwhile sees it on one side only.
  auto guard = co_await hold(registry.lock);
  if (registry.sink) (void)registry.sink->emit(realtime_reconnected_event(room_id));
}

asio::awaitable<bool> still_registered(RealtimeRegistry& registry, const std::string& room_id) {
  auto guard = co_await hold(registry.lock);
  co_return registry.rooms.contains(room_id);
}

asio::awaitable<void> swap_room(RealtimeRegistry& registry, const std::string& room_id, std::shared_ptr<ConnectedRoom> room) {
  auto guard = co_await hold(registry.lock);
  // Only an entry that still exists gets the new room; one removed during the reconnect is not put
  // back.
  if (auto entry = registry.rooms.find(room_id); entry != registry.rooms.end()) entry->second.room = std::move(room);
}

}  // namespace

// Handles one event at a time, pulling the next only when the current handler has finished, which
// keeps them in stream order. Returns once the stream yields nothing; the time covers the handlers
// too.
asio::awaitable<std::chrono::nanoseconds> run_room_events(RoomTask& task, const std::shared_ptr<ConnectedRoom>& room,
                                                          RoomEventStream& events) {
  const auto started = task.services.now();
  while (true) {
    auto next_call = events.next();
    std::optional<RoomEvent> event = co_await std::move(next_call);
    if (!event) break;
    switch (event->kind) {
      case RoomEvent::Kind::participant_joined:
      case RoomEvent::Kind::participant_left:
      case RoomEvent::Kind::attributes_changed: {
        // This break leaves the switch, not the loop: local events and those without a participant
        // are skipped and the stream goes on.
        if (event->local || !event->participant) break;
        auto update_call = publish_participant_presence_with(*task.registry, task.services.resolve, *room, task.room_id,
                                                             task.own_user_id, *event->participant);
        co_await std::move(update_call);
        break;
      }
      case RoomEvent::Kind::data: {
        auto data_call = handle_data(task, *event);
        co_await std::move(data_call);
        break;
      }
      case RoomEvent::Kind::resumed: {
        core::diag_logf("[realtime] resumed room {}", task.room_id);
        auto sink_call = current_sink(*task.registry);
        if (auto sink = co_await std::move(sink_call)) (void)sink->emit(realtime_reconnected_event(task.room_id));
        auto replay_call = replay_room_presence_with(*task.registry, task.services.resolve, task.room_id, *room, task.own_user_id);
        co_await std::move(replay_call);
        break;
      }
    }
  }
  co_return task.services.now() - started;
}

// Takes the task by value, so the coroutine frame owns it across suspensions. Its one ordinary
// exit is the registration check in the loop; token and connect errors lead to another round.
asio::awaitable<void> room_event_task(RoomTask task, RoomConnection first) {
  // However this task ends (removed, aborted), it never stays the gate's prober.
  const SfuProberRelease release(task.services.gate, task.room_id);
  RoomBackoff backoff;
  {
    auto run_call = run_room_events(task, first.room, *first.events);
    const auto lived = co_await std::move(run_call);
    core::diag_logf("[realtime] event stream closed for room {} (was alive {}s), reconnecting…", task.room_id,
                    whole_seconds(lived));
    backoff.after_first_stream(lived);
  }
  // Drops this task's hold on the old room and stream before the reconnect attempts begin.
  first = {};
  SfuGate& gate = *task.services.gate;
  while (true) {
    // The order of the tests matters: report_failure marks the gate down, so it must not run while
    // the gate is up. Example: A failed first and is the prober; B gets true and waits, while A
    // gets false, sleeps its backoff and tries the server. With no prober left, the first room to
    // ask takes the role.
    if (gate.is_down() && gate.report_failure(task.room_id)) {
      core::diag_logf("[realtime] room {}: SFU down, waiting for the probe", task.room_id);
      auto wait_call = gate.wait(task.services.gate_limit);
      co_await std::move(wait_call);
      // Whatever ended the wait, the room goes on to try, with its delay back at the short value.
      backoff.after_gate_wait();
    } else {
      auto sleep_call = task.services.sleep(std::chrono::seconds(backoff.seconds()));
      co_await std::move(sleep_call);
    }
    // Asked after the wait, as the room may have been removed meanwhile. Forgetting it frees the
    // prober role for another room.
    auto registered_call = still_registered(*task.registry, task.room_id);
    if (!co_await std::move(registered_call)) {
      core::diag_logf("[realtime] room {} removed, stopping reconnect", task.room_id);
      gate.forget(task.room_id);
      co_return;
    }
    auto token_call = task.services.fetch_token(task.room_id);
    auto access = co_await std::move(token_call);
    if (!access) {
      core::diag_logf("[realtime] reconnect token error for room {}: {}", task.room_id, access.error().display());
      // A token error lengthens the delay but is not reported to the gate, so it holds no other
      // room back.
      backoff.after_failure();
      continue;
    }
    auto connect_call = task.services.connect(access->url, access->token);
    auto connection = co_await std::move(connect_call);
    if (!connection) {
      core::diag_logf("[realtime] reconnect failed for room {}: {}", task.room_id, connection.error().text);
      // Only a failure marked as the server's takes the gate down. The result is ignored, as the
      // top of the loop asks again.
      if (connection.error().server_fault) gate.report_failure(task.room_id);
      backoff.after_failure();
      continue;
    }
    core::diag_logf("[realtime] reconnected room {}", task.room_id);
    gate.mark_up();
    auto reconnected_call = emit_reconnected(*task.registry, task.room_id);
    co_await std::move(reconnected_call);
    // The swap must precede the activity write, which finds the room through the registry and
    // would otherwise reach the old connection.
    auto swap_call = swap_room(*task.registry, task.room_id, connection->room);
    co_await std::move(swap_call);
    auto activity_call = write_room_activity_if_inactive(*task.registry, task.room_id);
    co_await std::move(activity_call);
    // Replayed before the first event is read from the new stream, so later changes come on top of
    // it.
    auto replay_call =
        replay_room_presence_with(*task.registry, task.services.resolve, task.room_id, *connection->room, task.own_user_id);
    co_await std::move(replay_call);
    auto run_call = run_room_events(task, connection->room, *connection->events);
    const auto lived = co_await std::move(run_call);
    core::diag_logf("[realtime] event stream closed again for room {} (was alive {}s), reconnecting…", task.room_id,
                    whole_seconds(lived));
    backoff.after_stream_again(lived);
  }
}

RoomTaskServices session_room_services(std::shared_ptr<core::AppState> state, RoomConnector connect) {
  RoomTaskServices services;
  services.connect = std::move(connect);
  services.fetch_token = [state](std::string room_id) {
    return core::fetch_livekit_token(state, std::move(room_id), "realtime");
  };
  services.resolve = service_identity_resolver(state);
  // The timer lives in the coroutine frame and so outlasts the suspension; a cancelled wait
  // surfaces as an exception.
  services.sleep = [](std::chrono::seconds delay) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  };
  services.now = [] { return std::chrono::steady_clock::now(); };
  services.start_membership_sweep = [state](std::string conversation_id, std::string user_id, bool leave) {
    // Runs as a task of its own, so the event loop does not wait for the sweep.
    state->spawn([state, conversation_id = std::move(conversation_id), user_id = std::move(user_id), leave] {
      return coalesced_membership_sweep(state, conversation_id, user_id, leave);
    });
  };
  services.history_transfer = history_transfer_notifier(*state);
  services.history_transfer_words = history_transfer_words(*state);
  services.gate = sfu_gate(*state);
  return services;
}

}  // namespace venlox::engine::realtime
