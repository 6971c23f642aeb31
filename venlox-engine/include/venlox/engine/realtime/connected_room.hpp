#pragma once
// What the realtime layer needs of a room it is connected to, whatever carries it: the other
// participants as they are now, the local participant's attributes, and data publishing.
// Failures are the carrier's error texts.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace venlox::engine::realtime {

struct RemoteParticipant {
  std::string identity;
  std::string name;
  std::map<std::string, std::string> attributes;
};

struct OutgoingPacket {
  std::string payload;
  bool reliable = true;
  std::optional<std::string> topic;
  // Empty: every participant of the room.
  std::vector<std::string> destination_identities;
};

using RoomResult = std::expected<void, std::string>;

class ConnectedRoom {
 public:
  virtual ~ConnectedRoom() = default;
  // The remote participants (the local one is not among them).
  virtual std::vector<RemoteParticipant> remote_participants() = 0;
  // Replaces the local participant's attributes with `attributes` and waits for the answer.
  virtual boost::asio::awaitable<RoomResult> set_local_attributes(std::map<std::string, std::string> attributes) = 0;
  virtual boost::asio::awaitable<RoomResult> publish_data(OutgoingPacket packet) = 0;
  // Leaves the room and waits for it; a room that had already ended says so.
  virtual boost::asio::awaitable<RoomResult> close() = 0;
};

}  // namespace venlox::engine::realtime
