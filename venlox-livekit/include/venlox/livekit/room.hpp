#pragma once
// A connected LiveKit room: the join answer's participants, their updates and published
// tracks, data packets both ways over the two peer connections, attributes of the local
// participant, connection qualities and keep-alive pings. There is no resume: when the
// connection is lost the event stream ends, and `disconnect_reason` says why.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "venlox/livekit/error.hpp"
#include "venlox/livekit/signal_socket.hpp"

namespace venlox::livekit {

// Why a room ended, as the protocol names it.
enum class DisconnectReason : std::uint8_t {
  UnknownReason,
  ClientInitiated,
  DuplicateIdentity,
  ServerShutdown,
  ParticipantRemoved,
  RoomDeleted,
  StateMismatch,
  JoinFailure,
  Migration,
  SignalClose,
  RoomClosed,
  UserUnavailable,
  UserRejected,
  SipTrunkFailure,
  ConnectionTimeout,
  MediaFailure,
  AgentError,
};
std::string_view disconnect_reason_name(DisconnectReason reason);

enum class ConnectionQuality : std::uint8_t { Poor, Good, Excellent, Lost };
std::string_view connection_quality_name(ConnectionQuality quality);

enum class TrackKind : std::uint8_t { audio, video };
enum class TrackSource : std::uint8_t { unknown, camera, microphone, screen_share, screen_share_audio };

// A track a participant publishes, as the room server describes it.
struct TrackPublication {
  std::string sid;
  std::string name;
  TrackKind kind = TrackKind::audio;
  TrackSource source = TrackSource::unknown;
  bool muted = false;
  std::string mime_type;
  friend bool operator==(const TrackPublication&, const TrackPublication&) = default;
};

struct Participant {
  std::string sid;
  std::string identity;
  std::string name;
  std::map<std::string, std::string> attributes;
  std::vector<TrackPublication> tracks;
};

struct DataToSend {
  std::string payload;
  bool reliable = true;
  std::optional<std::string> topic;
  std::vector<std::string> destination_identities;  // empty: everyone
};

struct RoomEvent {
  enum class Kind : std::uint8_t {
    participant_joined,
    participant_left,
    attributes_changed,
    data,
    // A remote participant's track: `track` says which.
    track_published,
    track_unpublished,
    track_muted,
    track_unmuted,
    // The room server's view of a participant's link (local or remote), in `quality`.
    connection_quality,
  };
  Kind kind = Kind::data;
  Participant participant;  // for data: the sender as the server named it (may be empty)
  bool local = false;       // an attributes change of the local participant
  // Data packets only.
  std::string payload;
  std::optional<std::string> topic;
  bool reliable = true;
  // Track events only.
  TrackPublication track;
  // Connection-quality events only.
  ConnectionQuality quality = ConnectionQuality::Excellent;
};

struct RoomOptions {
  SignalOptions signal;
  // Gather only loopback candidates (a room server on this machine).
  bool loopback_only = false;
  // How long publishing waits for the publisher connection to open, and attribute
  // changes for their answer.
  std::chrono::milliseconds answer_timeout{15000};
};

class Room {
 public:
  // Connects and joins; returns once the join answer came.
  static boost::asio::awaitable<std::expected<std::shared_ptr<Room>, LivekitError>> connect(
      boost::asio::any_io_executor executor, std::string url, std::string token, RoomOptions options);
  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  std::string room_name() const;
  Participant local_participant() const;
  std::vector<Participant> remote_participants() const;
  std::chrono::seconds ping_interval() const;
  std::chrono::seconds ping_timeout() const;
  // Why the room ended ("" while it lasts).
  std::string end_reason() const;
  // The protocol's reason for the end (UnknownReason while it lasts): the server's leave
  // names it; a lost signalling connection is SignalClose, our own leave ClientInitiated.
  DisconnectReason disconnect_reason() const;

  // Replaces the local attributes with `attributes` (keys missing there are cleared) and waits
  // until the server confirms them.
  boost::asio::awaitable<std::expected<void, LivekitError>> set_attributes(std::map<std::string, std::string> attributes);
  // Sends one packet; the first call opens the publisher connection.
  boost::asio::awaitable<std::expected<void, LivekitError>> publish_data(DataToSend data);
  // The next event; none once the room is disconnected.
  boost::asio::awaitable<std::optional<RoomEvent>> next_event();
  // Leaves the room; the event stream ends.
  boost::asio::awaitable<void> leave();

  struct Impl;

 private:
  explicit Room(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace venlox::livekit
