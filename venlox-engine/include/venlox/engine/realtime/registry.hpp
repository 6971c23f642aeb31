#pragma once
// The realtime layer's state for one account session, behind one coroutine lock: the sink
// through which events reach the interface, the connected rooms with their tasks, the rooms
// whose first connection is under way, and the user's activity. The lock is held only for
// short reads and writes, never across a request, a room call or a presence pass.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/core/transient_mutex.hpp"
#include "venlox/engine/realtime/connected_room.hpp"
#include "venlox/engine/realtime/realtime_event.hpp"

namespace venlox::engine::realtime {

class RealtimeSink {
 public:
  virtual ~RealtimeSink() = default;
  // Hands one event to the interface; the error text when it could not.
  virtual std::expected<void, std::string> emit(RealtimeEvent event) = 0;
};

// The interface's channel: takes one event's JSON text, answers the error text of a failed send.
using EventChannelSend = std::function<std::expected<void, std::string>(std::string json)>;

// The sink over an interface channel: each event written as one compact JSON object.
class ChannelSink final : public RealtimeSink {
 public:
  explicit ChannelSink(EventChannelSend send) : send_(std::move(send)) {}
  std::expected<void, std::string> emit(RealtimeEvent event) override;

 private:
  EventChannelSend send_;
};

struct RegisteredRoom {
  std::shared_ptr<ConnectedRoom> room;
  core::TaskHandle task;
  // Stops the room's task (it releases whatever it holds and logs nothing more).
  std::function<void()> abort;
};

// A held coroutine lock of a transient mutex: the mutex lives while it is held (the registry
// and the identity cache sit beside the session and may outlive the runtime they were used on).
struct HeldLock {
  std::shared_ptr<core::AsyncMutex> mutex;
  core::AsyncMutex::Guard guard;
};
boost::asio::awaitable<HeldLock> hold(core::TransientAsyncMutex& mutex);

struct RealtimeRegistry {
  core::TransientAsyncMutex lock;
  // Guarded by `lock`:
  std::shared_ptr<RealtimeSink> sink;
  std::map<std::string, RegisteredRoom> rooms;
  // The rooms whose first connection is under way, each with the number of its attempt: a
  // room dropped and named again has a newer attempt, and an older one that ends late (failed
  // or connected) must neither forget nor take the newer one's place.
  std::map<std::string, std::uint64_t> connecting;
  std::uint64_t last_attempt = 0;
  // Serialises presence passes of every room; taken only with `lock` released.
  core::TransientAsyncMutex presence_lock;
  bool presence_active = true;
  bool window_hidden = false;

  bool effective_activity() const { return presence_active && !window_hidden; }
};

// The session's registry, made empty on first use.
std::shared_ptr<RealtimeRegistry> realtime_registry(core::AppState& state);

// The sink at this moment, if any.
boost::asio::awaitable<std::shared_ptr<RealtimeSink>> current_sink(RealtimeRegistry& registry);

// Whether a room's events may still reach the interface; asked with the registry's lock held.
using RoomStillWanted = std::function<bool(const RealtimeRegistry&)>;

// Emits "presence_changed" to the current sink: present with `active` when a flag is given,
// absent (and active) when none is; nothing without a sink, nor when `still_wanted` is given
// and says no. The sink's answer is ignored.
boost::asio::awaitable<void> emit_presence_changed(RealtimeRegistry& registry, std::string user_id, std::string room_id,
                                                   std::optional<bool> active, RoomStillWanted still_wanted = {});

// A new reference to the named connected room, none when it is not connected (also while it
// is still connecting).
boost::asio::awaitable<std::shared_ptr<ConnectedRoom>> find_connected_room(RealtimeRegistry& registry, std::string room);

}  // namespace venlox::engine::realtime
