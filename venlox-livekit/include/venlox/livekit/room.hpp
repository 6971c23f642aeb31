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
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "venlox/livekit/error.hpp"
#include "venlox/livekit/frame_crypt.hpp"
#include "venlox/livekit/media.hpp"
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
    // A remote track's media now arrives (`track`); its frames are in `remote_audio` or
    // `remote_video` of the room.
    track_subscribed,
    track_unsubscribed,
    // A cryptor of `participant` (local for our own senders) for `track` moved to `cryptor`.
    frame_cryptor_state,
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
  // Frame-cryptor events only; for a receiver, the key index its latest frame named (-1 when
  // none is known).
  CryptorState cryptor = CryptorState::New;
  int frame_key_index = -1;
};

// A track we publish, as the room server accepted it.
struct LocalTrackPublication {
  std::string sid;
  std::string cid;  // our own id for it
  TrackKind kind = TrackKind::audio;
  TrackSource source = TrackSource::unknown;
  VideoCodec codec = VideoCodec::vp8;  // what is encoded (video)
};

// One cryptor of the room: whose track, which way, its slot and state.
struct CryptorInfo {
  bool sending = false;
  int key_index = 0;
  CryptorState state = CryptorState::New;
};
using CryptorKey = std::pair<std::string, std::string>;  // (participant identity, track sid)

struct RoomOptions {
  SignalOptions signal;
  // Gather only loopback candidates (a room server on this machine).
  bool loopback_only = false;
  // How long publishing waits for the publisher connection to open, and attribute
  // changes for their answer.
  std::chrono::milliseconds answer_timeout{15000};
  // End-to-end frame encryption (AES-GCM) under this key ring when set: every track we send
  // is sealed, every track we receive opened.
  std::shared_ptr<KeyProvider> key_provider;
  // Dynacast: our video senders stop encoding while no subscriber wants them. (The size
  // and rate we want of remote video is asked with `set_video_wants`.)
  bool dynacast = false;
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

  // Publishes a track of the source and waits until the server accepted it (a token without
  // the publish grant is refused).
  boost::asio::awaitable<std::expected<LocalTrackPublication, LivekitError>> publish_audio(
      std::shared_ptr<LocalAudioSource> source, PublishOptions options);
  boost::asio::awaitable<std::expected<LocalTrackPublication, LivekitError>> publish_video(
      std::shared_ptr<LocalVideoSource> source, PublishOptions options);
  boost::asio::awaitable<std::expected<void, LivekitError>> unpublish(std::string track_sid);
  // A muted track sends silence or black and the others see it muted.
  boost::asio::awaitable<std::expected<void, LivekitError>> set_muted(std::string track_sid, bool muted);
  // Asks the server to send (or stop sending) a remote track to us.
  boost::asio::awaitable<std::expected<void, LivekitError>> set_subscribed(std::string track_sid, bool subscribed);
  boost::asio::awaitable<std::expected<void, LivekitError>> set_video_wants(std::string track_sid, VideoWants wants);
  // Whether our sender of `track_sid` currently encodes (dynacast turns it off); none for a
  // track we do not send.
  std::optional<bool> sender_active(const std::string& track_sid) const;

  // The frames of a subscribed remote track; none for a track not (yet) subscribed.
  std::shared_ptr<RemoteAudioStream> remote_audio(const std::string& track_sid) const;
  std::shared_ptr<RemoteVideoStream> remote_video(const std::string& track_sid) const;

  // Frame encryption. Every sender's cryptor seals with `index` from now on.
  void set_sender_key_index(int index);
  // A copy of the room's cryptors.
  std::map<CryptorKey, CryptorInfo> cryptors() const;
  std::shared_ptr<KeyProvider> key_provider() const;

  // The next event; none once the room is disconnected.
  boost::asio::awaitable<std::optional<RoomEvent>> next_event();
  // Leaves the room; the event stream ends. A room that had already ended answers `closed`.
  boost::asio::awaitable<std::expected<void, LivekitError>> leave();

  struct Impl;

 private:
  explicit Room(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace venlox::livekit
