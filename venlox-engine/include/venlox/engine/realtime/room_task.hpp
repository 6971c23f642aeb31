#pragma once
// One task per connected realtime room: it turns the room's events into realtime events for
// the interface (data packets through the event reader, participant changes into presence),
// and when the room's event stream ends it reconnects with a fresh token, backing off and
// taking turns with the other rooms at the room server's gate. It ends when the room is no
// longer registered. Everything it needs from outside comes in `RoomTaskServices`, so the
// loop runs the same over the room server and over a test's stand-ins.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/ds/room_calls.hpp"
#include "venlox/core/error.hpp"
#include "venlox/engine/realtime/connected_room.hpp"
#include "venlox/engine/realtime/notifier.hpp"
#include "venlox/engine/realtime/presence.hpp"
#include "venlox/engine/realtime/registry.hpp"
#include "venlox/engine/realtime/sfu_gate.hpp"

namespace venlox::engine::realtime {

struct RoomEvent {
  enum class Kind : std::uint8_t { participant_joined, participant_left, attributes_changed, data, resumed };
  Kind kind = Kind::data;
  // The participant concerned, or the data packet's sender (none for a packet without one).
  std::optional<std::string> participant;
  // An attribute change of the local participant (the room task ignores those).
  bool local = false;
  std::string payload;
};

class RoomEventStream {
 public:
  virtual ~RoomEventStream() = default;
  // The next event of the room; none once the stream has ended.
  virtual boost::asio::awaitable<std::optional<RoomEvent>> next() = 0;
};

struct RoomConnection {
  std::shared_ptr<ConnectedRoom> room;
  std::shared_ptr<RoomEventStream> events;
};

struct ConnectFailure {
  std::string text;
  // The room server is at fault (its connection failed, or signalling failed other than by a
  // 401 or 403 answer): the failure marks it down at the gate.
  bool server_fault = true;
};

using RoomConnector =
    std::function<boost::asio::awaitable<std::expected<RoomConnection, ConnectFailure>>(std::string url, std::string token)>;

struct RoomTaskServices {
  RoomConnector connect;
  std::function<boost::asio::awaitable<core::CoreResult<core::RoomAccess>>(std::string room_id)> fetch_token;
  IdentityResolver resolve;
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
  // Started (not awaited) for each "membership_changed" naming a conversation.
  std::function<void(std::string conversation_id, std::string user_id, bool leave)> start_membership_sweep;
  std::shared_ptr<Notifier> history_transfer;
  // Counts each "history_transfer" word before the wake-up above, when set.
  std::shared_ptr<HistoryTransferWords> history_transfer_words;
  std::shared_ptr<SfuGate> gate;
  std::chrono::nanoseconds gate_limit = std::chrono::seconds(300);
};

struct RoomTask {
  std::shared_ptr<RealtimeRegistry> registry;
  RoomTaskServices services;
  std::string own_user_id;
  std::string room_id;
};

// Handles the room's events one at a time until the stream ends; how long it ran.
boost::asio::awaitable<std::chrono::nanoseconds> run_room_events(RoomTask& task, const std::shared_ptr<ConnectedRoom>& room,
                                                                 RoomEventStream& events);

// Runs the first stream, then reconnects for as long as the room stays registered.
boost::asio::awaitable<void> room_event_task(RoomTask task, RoomConnection first);

// The services over the session: tokens and identities from the delivery service, the
// process's gate and history-transfer notifier, real sleeps, and `connect` as given.
RoomTaskServices session_room_services(std::shared_ptr<core::AppState> state, RoomConnector connect);

}  // namespace venlox::engine::realtime
