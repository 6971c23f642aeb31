#pragma once
// Stand-ins the realtime tests share: a connected room that records what is written and
// published into it (or refuses), and a sink that keeps the text of every event it is given.
#include <atomic>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/engine/realtime/connected_room.hpp"
#include "venlox/engine/realtime/registry.hpp"

namespace venlox::engine::realtime::stand_ins {

class StandInRoom final : public ConnectedRoom {
 public:
  std::vector<RemoteParticipant> participants;
  std::vector<std::map<std::string, std::string>> attribute_writes;
  std::vector<OutgoingPacket> published;
  std::optional<std::string> refusal;

  std::vector<RemoteParticipant> remote_participants() override { return participants; }
  boost::asio::awaitable<RoomResult> set_local_attributes(std::map<std::string, std::string> attributes) override {
    if (refusal) co_return std::unexpected(*refusal);
    attribute_writes.push_back(std::move(attributes));
    co_return RoomResult{};
  }
  boost::asio::awaitable<RoomResult> publish_data(OutgoingPacket packet) override {
    if (refusal) co_return std::unexpected(*refusal);
    published.push_back(std::move(packet));
    co_return RoomResult{};
  }
  // A room that had already ended before the close answers as the room library does.
  bool already_closed = false;
  std::atomic<int> closes = 0;
  boost::asio::awaitable<RoomResult> close() override {
    ++closes;
    if (already_closed) co_return std::unexpected(std::string("the room is no longer connected"));
    already_closed = true;
    co_return RoomResult{};
  }
};

// Rooms emit from their own tasks, so the texts are kept under a lock; read them once the
// tasks are done.
class RecordingSink final : public RealtimeSink {
 public:
  std::vector<std::string> texts;
  std::expected<void, std::string> emit(RealtimeEvent event) override {
    const std::lock_guard guard(lock_);
    texts.push_back(realtime_event_text(event));
    return {};
  }

 private:
  std::mutex lock_;
};

}  // namespace venlox::engine::realtime::stand_ins
