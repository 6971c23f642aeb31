/*
 * Runs one LiveKit room session over a signalling socket that carries protobuf messages and up to
 * two WebRTC connections, one for receiving and one for publishing. Room forwards its asynchronous
 * calls to Impl's strand; join opens the socket, records the join answer and then starts the read
 * and ping loops. Messages from the server update the participant and track maps and queue the
 * events that next() hands out. A call that waits for an answer sleeps on a shared timer, which
 * notify() cancels, and then tests its own condition again. State read by the getters is written
 * on the strand under state_mutex. The first call to end() fixes the reason, closes everything and
 * wakes all waiters.
 */
#include "venlox/livekit/room.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/core/net/strand_signal.hpp"
#include "venlox/core/runtime.hpp"
#include "livekit_models.pb.h"
#include "livekit_rtc.pb.h"
#include "rtc_peer.hpp"

namespace venlox::livekit {

namespace asio = boost::asio;
namespace pb = ::livekit;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Leaves the optional third field unset, so an error made here carries a kind and a text and
// nothing more.
LivekitError error_of(LivekitError::Kind kind, std::string text) { return LivekitError{kind, std::move(text), std::nullopt}; }

// A source that has no counterpart here, including one added to the protocol later, becomes
// unknown instead of failing the whole participant.
TrackSource source_of(pb::TrackSource source) {
  switch (source) {
    case pb::CAMERA: return TrackSource::camera;
    case pb::MICROPHONE: return TrackSource::microphone;
    case pb::SCREEN_SHARE: return TrackSource::screen_share;
    case pb::SCREEN_SHARE_AUDIO: return TrackSource::screen_share_audio;
    default: return TrackSource::unknown;
  }
}

// The switch has no default, so a compiler that checks enum switches can point at an enumerator
// left out; the return after it serves values outside the enum.
pb::TrackSource wire_source(TrackSource source) {
  switch (source) {
    case TrackSource::camera: return pb::CAMERA;
    case TrackSource::microphone: return pb::MICROPHONE;
    case TrackSource::screen_share: return pb::SCREEN_SHARE;
    case TrackSource::screen_share_audio: return pb::SCREEN_SHARE_AUDIO;
    case TrackSource::unknown: return pb::UNKNOWN;
  }
  return pb::UNKNOWN;
}

// Dynacast: a track is wanted while any quality of any codec is enabled for some subscriber.
bool any_quality_wanted(const pb::SubscribedQualityUpdate& update) {
  // One enabled quality is enough: with low off and high on for a single codec the result is true.
  // An update that lists no codecs gives false, which on_quality_wanted treats as a request to
  // stop sending.
  for (const auto& codec : update.subscribed_codecs()) {
    for (const auto& quality : codec.qualities()) {
      if (quality.enabled()) return true;
    }
  }
  return false;
}

// Builds a full snapshot rather than a patch, so callers can compare it with the stored
// participant and then replace that one whole.
Participant participant_of(const pb::ParticipantInfo& info) {
  Participant p{info.sid(), info.identity(), info.name(), {}, {}};
  for (const auto& [key, value] : info.attributes()) p.attributes.emplace(key, value);
  for (const auto& track : info.tracks()) {
    // Tracks that are neither audio nor video are dropped here, so they never reach the track
    // lists or the track events.
    if (track.type() != pb::AUDIO && track.type() != pb::VIDEO) continue;
    p.tracks.push_back(TrackPublication{track.sid(), track.name(), track.type() == pb::AUDIO ? TrackKind::audio : TrackKind::video,
                                        source_of(track.source()), track.muted(), track.mime_type()});
  }
  return p;
}

DisconnectReason reason_of(pb::DisconnectReason reason) {
  // The protocol's numbering is ours, in order; a reason newer than this build is unknown.
  if (reason < 0 || reason > pb::AGENT_ERROR) return DisconnectReason::UnknownReason;
  // The cast holds only while both enums agree value for value, so a new reason has to be added to
  // our enum and to the bound above together.
  return static_cast<DisconnectReason>(reason);
}

// The track events that take a participant's tracks from `before` to `after`.
std::vector<RoomEvent> track_changes(const Participant& who, const std::vector<TrackPublication>& before,
                                     const std::vector<TrackPublication>& after) {
  // Example: going from A unmuted and B to A muted and C muted gives muted A, published C, muted
  // C, unpublished B, in that order.
  std::vector<RoomEvent> out;
  const auto event = [&](RoomEvent::Kind kind, const TrackPublication& track) {
    // The initialisers are positional, here and wherever else an event is built this way, so a
    // field added in the middle of RoomEvent could shift their meaning.
    RoomEvent e{kind, who, false, {}, {}, true};
    e.track = track;
    out.push_back(std::move(e));
  };
  // Tracks are matched by sid, so the same track listed at another position counts as unchanged.
  const auto find = [](const std::vector<TrackPublication>& in, const std::string& sid) {
    return std::find_if(in.begin(), in.end(), [&](const TrackPublication& t) { return t.sid == sid; });
  };
  for (const auto& track : after) {
    const auto old = find(before, track.sid);
    if (old == before.end()) {
      event(RoomEvent::Kind::track_published, track);
      // A track that first appears muted gives two events, so a listener that follows only mute
      // changes still learns its starting state.
      if (track.muted) event(RoomEvent::Kind::track_muted, track);
    } else if (old->muted != track.muted) {
      // Only a change of the mute flag is reported for a track that was already there; a new name
      // or mime type replaces the stored one without an event.
      event(track.muted ? RoomEvent::Kind::track_muted : RoomEvent::Kind::track_unmuted, track);
    }
  }
  // These events carry the publication as it last was, since the new list no longer describes the
  // track.
  for (const auto& track : before) {
    if (find(after, track.sid) == after.end()) event(RoomEvent::Kind::track_unpublished, track);
  }
  return out;
}

}  // namespace

// The names are string literals, so the returned view never dangles. A value outside the
// enumerators falls through to the last line.
std::string_view disconnect_reason_name(DisconnectReason reason) {
  switch (reason) {
    case DisconnectReason::UnknownReason: return "UnknownReason";
    case DisconnectReason::ClientInitiated: return "ClientInitiated";
    case DisconnectReason::DuplicateIdentity: return "DuplicateIdentity";
    case DisconnectReason::ServerShutdown: return "ServerShutdown";
    case DisconnectReason::ParticipantRemoved: return "ParticipantRemoved";
    case DisconnectReason::RoomDeleted: return "RoomDeleted";
    case DisconnectReason::StateMismatch: return "StateMismatch";
    case DisconnectReason::JoinFailure: return "JoinFailure";
    case DisconnectReason::Migration: return "Migration";
    case DisconnectReason::SignalClose: return "SignalClose";
    case DisconnectReason::RoomClosed: return "RoomClosed";
    case DisconnectReason::UserUnavailable: return "UserUnavailable";
    case DisconnectReason::UserRejected: return "UserRejected";
    case DisconnectReason::SipTrunkFailure: return "SipTrunkFailure";
    case DisconnectReason::ConnectionTimeout: return "ConnectionTimeout";
    case DisconnectReason::MediaFailure: return "MediaFailure";
    case DisconnectReason::AgentError: return "AgentError";
  }
  return "UnknownReason";
}

// A value outside the enumerators reads as Lost, the same choice on_quality makes for wire values
// it does not map.
std::string_view connection_quality_name(ConnectionQuality quality) {
  switch (quality) {
    case ConnectionQuality::Poor: return "Poor";
    case ConnectionQuality::Good: return "Good";
    case ConnectionQuality::Excellent: return "Excellent";
    case ConnectionQuality::Lost: return "Lost";
  }
  return "Lost";
}

namespace {

// Wall-clock time, because the value leaves the process in a ping. Timeouts in this file use the
// steady clock, which a change of the system time does not disturb.
std::int64_t epoch_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The relay names a received track by its publisher's participant sid (the stream) and the
// track's sid: the remote participant either names.
const Participant* publisher_among(const std::map<std::string, Participant>& remotes,
                                   const std::vector<std::string>& stream_ids, const std::string& track_id) {
  // Only the first stream id is taken as the publisher's sid; the track's own sid is the second
  // way to find the owner.
  const std::string publisher_sid = stream_ids.empty() ? std::string() : stream_ids.front();
  for (const auto& [identity, p] : remotes) {
    if (p.sid == publisher_sid || std::any_of(p.tracks.begin(), p.tracks.end(), [&](const auto& t) { return t.sid == track_id; })) {
      // The pointer leads into `remotes`, so it is good only while the caller holds the lock that
      // guards that map.
      return &p;
    }
  }
  return nullptr;
}

// A copy of the room's remote participants for WebRTC's signalling thread, which names an
// arriving track's publisher from it (PeerEvents::publisher_of). Its lock is taken last and
// held for nothing else, and the signalling thread holds no reference to the room itself.
struct RemotePublishers {
  std::mutex lock;
  std::map<std::string, Participant> remotes;

  // Returns a copy, because the participant found may be replaced as soon as the lock is released.
  // An unknown track gives an empty identity.
  std::string identity_of(const std::vector<std::string>& stream_ids, const std::string& track_id) {
    std::lock_guard guard(lock);
    const Participant* found = publisher_among(remotes, stream_ids, track_id);
    return found ? found->identity : std::string();
  }
};

}  // namespace

// Room holds this by shared_ptr, and so do the running loops, so it can outlive its Room until
// end() lets them finish. Callbacks kept by timers or peer connections that may stay pending for
// long hold a weak_ptr instead. Methods read `ended` without a lock, which is right only on the
// strand.
struct Room::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor executor, RoomOptions opts)
      : strand(asio::make_strand(std::move(executor))),
        options(std::move(opts)),
        changed(strand, Clock::time_point::max()),
        pinger(strand),
        reader_grace(strand) {}

  // Has to stay ahead of the timers below: they are built from it, and members are initialised in
  // the order of their declaration.
  asio::strand<asio::any_io_executor> strand;
  // Not changed after construction, which is why Room::key_provider can read it without taking the
  // lock.
  RoomOptions options;
  // Null until join has connected, and set before any loop or public call can send on it. end()
  // still tests it, since a failed connect ends the room as well.
  std::unique_ptr<SignalSocket> socket;

  // Read by the getters from any thread; written on the strand.
  mutable std::mutex state_mutex;
  std::string room_name;
  // Taken from the join answer, then kept current by participant updates that name our own sid or
  // identity.
  Participant local;
  std::map<std::string, Participant> remotes;  // by identity
  // `remotes` as the signalling thread reads it; brought up to date after each change.
  std::shared_ptr<RemotePublishers> publishers = std::make_shared<RemotePublishers>();
  // Zero until the join answer arrives. An interval of zero turns pinging off, and a timeout of
  // zero lets pings go unanswered.
  std::chrono::seconds ping_interval{0};
  std::chrono::seconds ping_timeout{0};

  // Strand only.
  std::vector<detail::IceServerEntry> ice_servers;
  // Made on the first offer or the first subscriber candidate from the server, whichever comes
  // sooner.
  std::shared_ptr<detail::RtcPeer> subscriber;
  // Made by ensure_publisher on the first publication of data or media, so a room that only
  // listens never opens it.
  std::shared_ptr<detail::RtcPeer> publisher;
  // Outlives the end of the room: next() hands out what is left here before it reports that the
  // room is over.
  std::deque<RoomEvent> queue;
  bool ended = false;
  std::string end_reason;  // written once, under state_mutex, when the room ends
  DisconnectReason disconnect_reason = DisconnectReason::UnknownReason;  // likewise
  // Any pong renews this; ping_loop compares it with the timeout the server announced.
  Clock::time_point last_pong = Clock::now();
  std::uint32_t next_request_id = 0;
  // Filled by on_message under the request id and emptied by the set_attributes call that is
  // waiting for that id.
  std::map<std::uint32_t, std::string> refused_requests;
  // Publishing: the server's answer to each AddTrackRequest, by our track id.
  std::map<std::string, std::expected<pb::TrackInfo, std::string>> track_answers;
  // Raised before use, so the first track is number 1; audio and video share the count, as in
  // video-1 followed by audio-2.
  std::uint32_t next_track_number = 0;
  // Negotiation of the publisher connection: one offer at a time, another after its answer
  // when something changed meanwhile.
  bool offering = false;
  bool offer_again = false;

  // Media, written on the strand under state_mutex (the getters read them from anywhere).
  struct LocalTrack {
    // Holds both names of the track: the sid given by the server, which callers use, and our own
    // cid, under which the publisher connection knows it.
    LocalTrackPublication publication;
    std::shared_ptr<FrameCryptor> cryptor;
    // True until the server reports that no subscriber wants the video; on_quality_wanted changes
    // it and Room::sender_active reports it.
    bool active = true;
  };
  std::map<std::string, LocalTrack> local_tracks;  // by sid
  struct SubscribedTrack {
    // A copy taken when the track arrived; later participant updates do not change it.
    Participant participant;
    TrackPublication track;
    std::shared_ptr<FrameCryptor> cryptor;
    // Exactly one of the two streams is set, according to the kind of the track.
    std::shared_ptr<RemoteAudioStream> audio;
    std::shared_ptr<RemoteVideoStream> video;
  };
  std::map<std::string, SubscribedTrack> subscribed;  // by the receiver's mid
  // Never expires: every state change cancels its waits, and the waiters look again.
  asio::steady_timer changed;
  asio::steady_timer pinger;
  // Runs from a failed send until the reader has ended the room (see send_failed).
  asio::steady_timer reader_grace;
  std::optional<std::string> send_failure;  // the first send's failure on a going connection

  // Cancelling wakes every wait pending at this moment and leaves no mark for later ones, so a
  // waiter must test its condition before each wait_change.
  void notify() { changed.cancel(); }

  // Takes state_mutex first and the publishers' lock second. Any other code needing both has to
  // keep this order, and the caller must not hold state_mutex, which is not recursive.
  void share_remotes() {
    std::lock_guard lock(state_mutex);
    std::lock_guard shared(publishers->lock);
    publishers->remotes = remotes;
  }

  // Returns without saying whether a change or the deadline woke it, so callers look at their
  // condition and at the clock themselves. Other waiters wake too and simply go back to waiting.
  asio::awaitable<void> wait_change(Clock::time_point deadline) {
    auto self = shared_from_this();
    // `changed` is shared by all waiters and cannot carry one caller's deadline, so each wait has
    // a timer of its own that notifies when it expires. With time_point::max() it never fires.
    asio::steady_timer guard(strand, deadline);
    guard.async_wait([self](error_code ec) {
      if (!ec) self->notify();
    });
    error_code ec;
    // Being cancelled is the normal way to wake, so the error is caught in `ec` instead of being
    // thrown into the waiting coroutine.
    co_await changed.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Stops the deadline timer when a change came first; its handler then sees an error and does
    // not wake the others for nothing.
    guard.cancel();
  }

  void push(RoomEvent event) {
    queue.push_back(std::move(event));
    notify();
  }

  // Every path out of the session comes through here, and it has to run on the strand.
  void end(std::string reason, DisconnectReason why = DisconnectReason::UnknownReason) {
    // The first reason wins. Closing the connections can set off further failure reports, and
    // those find the room ended and change nothing.
    if (ended) return;
    // Set before anything is closed, so a callback or loop that resumes during the shutdown
    // already sees a room that is over.
    ended = true;
    {
      std::lock_guard lock(state_mutex);
      end_reason = std::move(reason);
      disconnect_reason = why;
    }
    // The lock is released before the connections are closed and taken again only for the stream
    // map.
    if (subscriber) subscriber->close();
    if (publisher) publisher->close();
    if (socket) socket->abort();
    // Wakes ping_loop out of its sleep, so it can see `ended` and drop its hold on the room.
    pinger.cancel();
    reader_grace.cancel();
    {
      std::lock_guard lock(state_mutex);
      // The streams are closed but their entries stay, so remote_audio and remote_video still find
      // them after the end.
      for (auto& [mid, track] : subscribed) {
        if (track.audio) track.audio->close();
        if (track.video) track.video->close();
      }
    }
    // Comes last, so the waiters it wakes find the reason written and everything closed.
    notify();
  }

  // A send fails when the signalling connection is going: the room ends as one whose
  // connection was lost, as when the reader sees it go. The reader ends it, so a message it has
  // already taken in (a leave with the server's reason) still counts; the WebSocket reads
  // nothing more after a failed write, so the reader ends soon. Should it not end within the
  // signalling timeout, the failure ends the room. A message that never left (too big) says
  // nothing about the connection and ends the room at once.
  void send_failed(const LivekitError& error) {
    if (ended) return;
    if (error.kind != LivekitError::Kind::connection && error.kind != LivekitError::Kind::timeout &&
        error.kind != LivekitError::Kind::closed) {
      return end(error.text);
    }
    // Only the first failure counts: arming the timer again would cancel the running wait and push
    // the limit further out with each failed send.
    if (send_failure) return;
    send_failure = error.text;
    // A weak reference, so the pending timer does not keep a room alive that nobody else holds.
    std::weak_ptr<Impl> weak = weak_from_this();
    reader_grace.expires_after(options.signal.timeout);
    reader_grace.async_wait([weak, text = error.text](error_code ec) {
      // An error code here means end() cancelled the timer, so the room already has its reason.
      if (auto self = weak.lock(); self && !ec) self->end(text, DisconnectReason::SignalClose);
    });
  }

  // `self` sits in the coroutine frame and keeps the room alive while the send is suspended;
  // detached callers hold nothing else.
  asio::awaitable<void> send_or_end(std::shared_ptr<Impl> self, std::string bytes) {
    if (ended) co_return;
    auto sending = socket->send(std::move(bytes));
    auto sent = co_await std::move(sending);
    if (!sent) self->send_failed(sent.error());
  }

  void send_detached(const pb::SignalRequest& request) {
    auto self = shared_from_this();
    // The request is serialised before the coroutine is spawned, so the caller's object may go
    // away as soon as this returns.
    asio::co_spawn(strand, send_or_end(self, request.SerializeAsString()), asio::detached);
  }

  void send_trickle(pb::SignalTarget target, std::string json) {
    pb::SignalRequest request;
    auto* trickle = request.mutable_trickle();
    trickle->set_candidateinit(std::move(json));
    // The server needs the target to tell which of the two connections the candidate belongs to.
    trickle->set_target(target);
    send_detached(request);
  }

  // The room owns the connections and they own these callbacks, so a strong reference here would
  // be a cycle that never frees. The callbacks touch strand-only state and therefore have to be
  // called on the strand; publisher_of is the exception.
  detail::PeerEvents peer_events(pb::SignalTarget target) {
    std::weak_ptr<Impl> weak = weak_from_this();
    detail::PeerEvents events;
    events.candidate = [weak, target](std::string json) {
      if (auto self = weak.lock(); self && !self->ended) self->send_trickle(target, std::move(json));
    };
    events.message = [weak](std::string label, std::string bytes) {
      if (auto self = weak.lock(); self && !self->ended) self->on_data(label, bytes);
    };
    events.channel_open = [weak](std::string) {
      // publish() may be asleep until its data channel opens, and this is what wakes it.
      if (auto self = weak.lock()) self->notify();
    };
    // Losing either connection ends the whole room; there is no attempt to rebuild just one of
    // them.
    events.failed = [weak, target] {
      if (auto self = weak.lock()) {
        self->end(target == pb::SUBSCRIBER ? "subscriber connection failed" : "publisher connection failed");
      }
    };
    // Captures the shared copy of the participants rather than the room, so it needs neither the
    // strand nor state_mutex.
    events.publisher_of = [publishers = publishers](const std::vector<std::string>& stream_ids, const std::string& track_id) {
      return publishers->identity_of(stream_ids, track_id);
    };
    events.track = [weak](detail::RemoteTrack track) {
      if (auto self = weak.lock(); self && !self->ended) self->on_remote_track(std::move(track));
    };
    events.track_gone = [weak](std::string mid) {
      if (auto self = weak.lock(); self && !self->ended) self->on_remote_track_gone(mid);
    };
    events.cryptor_state = [weak](bool sending, std::string id, CryptorState state) {
      if (auto self = weak.lock(); self && !self->ended) self->on_cryptor_state(sending, id, state);
    };
    return events;
  }

  // None once the room has ended: end() closed the connections it had, and one made after it
  // would be left open, negotiating and posting for a room that is gone.
  std::expected<std::shared_ptr<detail::RtcPeer>, std::string> make_peer(pb::SignalTarget target) {
    if (ended) return std::unexpected("room disconnected: " + end_reason);
    auto events = peer_events(target);
    // ice_servers is complete by now: join fills it before the reader starts, and publishing is
    // possible only after join.
    return detail::create_rtc_peer(strand, options.loopback_only, ice_servers, std::move(events), options.key_provider);
  }

  // Starts from what the track itself tells, its id and kind, and improves on that with the
  // participant list. If the publisher is not in the list, the event still goes out with an empty
  // participant.
  void on_remote_track(detail::RemoteTrack track) {
    SubscribedTrack entry;
    entry.cryptor = track.cryptor;
    entry.track.sid = track.track_id;
    entry.track.kind = track.video ? TrackKind::video : TrackKind::audio;
    {
      std::lock_guard lock(state_mutex);
      if (const Participant* p = publisher_among(remotes, track.stream_ids, track.track_id)) {
        entry.participant = *p;
        for (const auto& t : p->tracks) {
          // The announced publication replaces the provisional one and brings its name, source and
          // mute state.
          if (t.sid == track.track_id) entry.track = t;
        }
      }
    }
    if (track.video) {
      // The stream is handed to the connection before the entry goes into the map, so remote_video
      // cannot return one that was never attached.
      entry.video = std::make_shared<RemoteVideoStream>(kRemoteVideoQueueFrames);
      (void)subscriber->receive_video(track.mid, entry.video);
    } else {
      entry.audio = std::make_shared<RemoteAudioStream>(kRemoteAudioQueueFrames);
      (void)subscriber->receive_audio(track.mid, entry.audio);
    }
    // Built before the entry is moved into the map below, since the move leaves it empty.
    RoomEvent event{RoomEvent::Kind::track_subscribed, entry.participant, false, {}, {}, true};
    event.track = entry.track;
    {
      // Stored before the event is pushed, so a listener reacting to track_subscribed finds the
      // stream through remote_audio or remote_video at once.
      std::lock_guard lock(state_mutex);
      subscribed[track.mid] = std::move(entry);
    }
    push(std::move(event));
  }

  // Takes the entry out under the lock and closes its stream after releasing it. A mid that is not
  // in the map is ignored, so no second track_unsubscribed follows.
  void on_remote_track_gone(const std::string& mid) {
    std::optional<SubscribedTrack> gone;
    {
      std::lock_guard lock(state_mutex);
      const auto found = subscribed.find(mid);
      if (found == subscribed.end()) return;
      gone = std::move(found->second);
      subscribed.erase(found);
    }
    if (gone->audio) gone->audio->close();
    if (gone->video) gone->video->close();
    RoomEvent event{RoomEvent::Kind::track_unsubscribed, gone->participant, false, {}, {}, true};
    event.track = gone->track;
    push(std::move(event));
  }

  // The meaning of `id` depends on the direction: our cid for a track we send, the receiver's mid
  // for one we receive.
  void on_cryptor_state(bool sending, const std::string& id, CryptorState state) {
    RoomEvent event{RoomEvent::Kind::frame_cryptor_state, {}, sending, {}, {}, true};
    event.cryptor = state;
    {
      std::lock_guard lock(state_mutex);
      if (sending) {
        // local_tracks is keyed by sid while the connection reports the cid, so this has to be a
        // search rather than a lookup.
        const auto found = std::find_if(local_tracks.begin(), local_tracks.end(),
                                        [&](const auto& entry) { return entry.second.publication.cid == id; });
        // A report about a track that is no longer registered is dropped, as it could not be tied
        // to a publication.
        if (found == local_tracks.end()) return;
        event.participant = local;
        event.track.sid = found->first;
        event.track.kind = found->second.publication.kind;
      } else {
        const auto found = subscribed.find(id);
        if (found == subscribed.end()) return;
        event.participant = found->second.participant;
        event.track = found->second.track;
        if (found->second.cryptor) event.frame_key_index = found->second.cryptor->frame_key_index();
      }
    }
    push(std::move(event));
  }

  void on_data(const std::string& label, const std::string& bytes) {
    pb::DataPacket packet;
    // Oversized or unparsable packets, and packets other than user data, are dropped quietly; bad
    // data from another participant does not end the room.
    if (bytes.size() > kMaxSignalMessage || !packet.ParseFromString(bytes) || !packet.has_user()) return;
    RoomEvent event;
    event.kind = RoomEvent::Kind::data;
    // The channel the packet came in on decides, not the kind field inside the packet.
    event.reliable = label == detail::kReliableLabel;
    event.payload = packet.user().payload();
    if (packet.user().has_topic()) event.topic = packet.user().topic();
    event.participant.identity = packet.participant_identity();
    event.participant.sid = packet.participant_sid();
    {
      std::lock_guard lock(state_mutex);
      // The packet carries only identity and sid, so name and attributes come from the list. A
      // sender not listed still gives an event, and a sid in the packet takes precedence over the
      // stored one.
      if (auto known = remotes.find(event.participant.identity); known != remotes.end()) {
        event.participant.name = known->second.name;
        event.participant.attributes = known->second.attributes;
        if (event.participant.sid.empty()) event.participant.sid = known->second.sid;
      }
    }
    push(std::move(event));
  }

  // Each entry is handled under its own short lock, and its events are queued once the lock is
  // released.
  void on_participants(const pb::ParticipantUpdate& update) {
    for (const auto& info : update.participants()) {
      Participant p = participant_of(info);
      const bool gone = info.state() == pb::ParticipantInfo::DISCONNECTED;
      std::optional<RoomEvent> event;
      std::vector<RoomEvent> tracks;
      {
        std::lock_guard lock(state_mutex);
        // We are recognised by sid or by identity, so an update about ourselves never lands among
        // the remote participants.
        if ((!local.sid.empty() && p.sid == local.sid) || p.identity == local.identity) {
          // Our own departure is not acted on here; the room ends through a leave message or the
          // loss of the socket.
          if (gone) continue;
          // Compared before the next line overwrites the old attributes. That overwrite is also
          // what set_attributes waits for as its confirmation.
          if (p.attributes != local.attributes) event = RoomEvent{RoomEvent::Kind::attributes_changed, p, true, {}, {}, true};
          local.attributes = p.attributes;
          if (!p.name.empty()) local.name = p.name;
          local.tracks = p.tracks;
        } else if (auto known = remotes.find(p.identity); known == remotes.end()) {
          // Someone who was never listed cannot leave, so no participant_left goes out without an
          // earlier entry.
          if (gone) continue;
          remotes.emplace(p.identity, p);
          event = RoomEvent{RoomEvent::Kind::participant_joined, p, false, {}, {}, true};
          // Compared with an empty list, so every track the newcomer already has is announced as
          // published.
          tracks = track_changes(p, {}, p.tracks);
        } else if (gone) {
          // A newer session of the same identity may already have replaced this one.
          if (!p.sid.empty() && !known->second.sid.empty() && p.sid != known->second.sid) continue;
          // The tracks that go with the participant get no track_unpublished of their own;
          // participant_left stands for them.
          remotes.erase(known);
          event = RoomEvent{RoomEvent::Kind::participant_left, p, false, {}, {}, true};
        } else {
          // Both comparisons need the old entry and must come before it is replaced.
          const bool changed_attributes = known->second.attributes != p.attributes;
          tracks = track_changes(p, known->second.tracks, p.tracks);
          // Replaces everything, the sid included, so a new session under the same identity takes
          // over the entry without a left and joined pair.
          known->second = p;
          if (changed_attributes) event = RoomEvent{RoomEvent::Kind::attributes_changed, p, false, {}, {}, true};
        }
      }
      // The participant's event goes first, so a listener hears of the newcomer before hearing of
      // its tracks.
      if (event) push(std::move(*event));
      for (auto& track_event : tracks) push(std::move(track_event));
    }
    // Done once for the whole update, with state_mutex free, because share_remotes locks it
    // itself.
    share_remotes();
    notify();
  }

  void on_quality(const pb::ConnectionQualityUpdate& update) {
    for (const auto& info : update.updates()) {
      RoomEvent event{RoomEvent::Kind::connection_quality, {}, false, {}, {}, true};
      {
        std::lock_guard lock(state_mutex);
        // Quality reports name participants by sid only, while the remote map is keyed by
        // identity, hence the search below.
        if (info.participant_sid() == local.sid) {
          event.participant = local;
          event.local = true;
        } else {
          const auto known = std::find_if(remotes.begin(), remotes.end(),
                                          [&](const auto& entry) { return entry.second.sid == info.participant_sid(); });
          // A report about somebody not listed, such as a participant who has just left, is
          // skipped and the rest are still handled.
          if (known == remotes.end()) continue;
          event.participant = known->second;
        }
      }
      switch (info.quality()) {
        case pb::EXCELLENT: event.quality = ConnectionQuality::Excellent; break;
        case pb::GOOD: event.quality = ConnectionQuality::Good; break;
        case pb::POOR: event.quality = ConnectionQuality::Poor; break;
        // Takes in the protocol's lost value and any value this code does not map.
        default: event.quality = ConnectionQuality::Lost; break;
      }
      push(std::move(event));
    }
  }

  // On the receiving connection the server makes the offers and we answer. The answer comes later
  // through the callback, which may find the room gone or ended.
  void on_offer(const pb::SessionDescription& offer) {
    if (!subscriber) {
      auto made = make_peer(pb::SUBSCRIBER);
      if (!made) return end(made.error());
      subscriber = std::move(*made);
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    // Copied out because the message does not live until the callback runs; the answer repeats it
    // so the server can pair it with its offer.
    const std::uint32_t id = offer.id();
    subscriber->answer_offer(offer.sdp(), [weak, id](std::expected<std::string, std::string> answer) {
      auto self = weak.lock();
      if (!self || self->ended) return;
      if (!answer) return self->end("subscriber answer: " + answer.error());
      pb::SignalRequest request;
      auto* sd = request.mutable_answer();
      sd->set_type("answer");
      sd->set_sdp(*answer);
      sd->set_id(id);
      self->send_detached(request);
    });
  }

  void on_answer(const pb::SessionDescription& answer) {
    // An answer with no publisher connection belongs to no offer of ours and is ignored.
    if (!publisher) return;
    std::weak_ptr<Impl> weak = weak_from_this();
    publisher->accept_answer(answer.sdp(), [weak](std::expected<std::string, std::string> set) {
      auto self = weak.lock();
      if (!self) return;
      if (!set) return self->end("publisher answer: " + set.error());
      // Cleared only once the answer has been applied, because the connection has to finish one
      // exchange before the next offer.
      self->offering = false;
      // The flag is reset before negotiate() runs. However many changes came during the exchange,
      // they share this one further offer.
      if (std::exchange(self->offer_again, false)) self->negotiate();
      self->notify();
    });
  }

  // Offers the publisher connection's current tracks and channels to the server.
  void negotiate() {
    if (ended || !publisher) return;
    // Example: adding two tracks while an offer is out sets the flag twice and leads to one new
    // offer, which describes both.
    if (offering) {
      offer_again = true;
      return;
    }
    // Set before the asynchronous offer starts, so a second call made before the SDP exists is
    // held back as well.
    offering = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    publisher->offer([weak](std::expected<std::string, std::string> sdp) {
      auto self = weak.lock();
      if (!self || self->ended) return;
      if (!sdp) return self->end("publisher offer: " + sdp.error());
      pb::SignalRequest request;
      request.mutable_offer()->set_type("offer");
      request.mutable_offer()->set_sdp(*sdp);
      self->send_detached(request);
    });
  }

  // Does its work once; later calls return at the first line. A room that has ended gets a closed
  // error, not a connection error.
  std::expected<void, LivekitError> ensure_publisher() {
    if (publisher) return {};
    if (ended) return std::unexpected(closed_error());
    auto made = make_peer(pb::PUBLISHER);
    if (!made) return std::unexpected(error_of(LivekitError::Kind::connection, made.error()));
    publisher = std::move(*made);
    // The data channels are opened before the first offer, so that offer already describes them.
    if (auto opened = publisher->open_data_channels(); !opened) {
      return std::unexpected(error_of(LivekitError::Kind::connection, opened.error()));
    }
    negotiate();
    return {};
  }

  void on_track_published(const pb::TrackPublishedResponse& published) {
    // The answer is filed under the cid we chose, which is the only name publish_track knows until
    // it has read the sid from it.
    track_answers[published.cid()] = published.track();
    notify();
  }

  // Pauses or resumes a video sender as the server's subscriber counts change. Audio tracks,
  // tracks we do not have and rooms without dynacast are left alone.
  void on_quality_wanted(const pb::SubscribedQualityUpdate& update) {
    if (!options.dynacast || !publisher) return;
    std::string cid;
    {
      std::lock_guard lock(state_mutex);
      const auto found = local_tracks.find(update.track_sid());
      if (found == local_tracks.end() || found->second.publication.kind != TrackKind::video) return;
      // The cid is copied so that the lock can be released before the connection is called.
      cid = found->second.publication.cid;
    }
    const bool wanted = any_quality_wanted(update);
    // `active` follows only a change that the connection accepted.
    if (!publisher->set_sending(cid, wanted)) return;
    {
      std::lock_guard lock(state_mutex);
      // The entry is looked up again, as no iterator is kept across the stretch without the lock.
      if (auto found = local_tracks.find(update.track_sid()); found != local_tracks.end()) found->second.active = wanted;
    }
    notify();
  }

  void on_trickle(const pb::TrickleRequest& trickle) {
    if (trickle.target() == pb::SUBSCRIBER) {
      // A candidate may arrive ahead of the first offer, so it creates the connection just as
      // on_offer would. A candidate for a publisher that does not exist is dropped instead.
      if (!subscriber) {
        auto made = make_peer(pb::SUBSCRIBER);
        if (!made) return end(made.error());
        subscriber = std::move(*made);
      }
      subscriber->add_candidate(trickle.candidateinit());
    } else if (publisher) {
      publisher->add_candidate(trickle.candidateinit());
    }
  }

  void on_message(const pb::SignalResponse& message) {
    switch (message.message_case()) {
      case pb::SignalResponse::kOffer: return on_offer(message.offer());
      case pb::SignalResponse::kAnswer: return on_answer(message.answer());
      case pb::SignalResponse::kTrickle: return on_trickle(message.trickle());
      case pb::SignalResponse::kUpdate: return on_participants(message.update());
      case pb::SignalResponse::kPong:
      // Both forms of pong count as a sign of life, whatever they contain.
      case pb::SignalResponse::kPongResp: last_pong = Clock::now(); return;
      case pb::SignalResponse::kLeave:
        // The mapped reason appears both in the text and as the code: a deleted room reads "the
        // room server ended the session (RoomDeleted)".
        return end("the room server ended the session (" +
                       std::string(disconnect_reason_name(reason_of(message.leave().reason()))) + ")",
                   reason_of(message.leave().reason()));
      case pb::SignalResponse::kConnectionQuality: return on_quality(message.connection_quality());
      case pb::SignalResponse::kTrackPublished: return on_track_published(message.track_published());
      case pb::SignalResponse::kSubscribedQualityUpdate: return on_quality_wanted(message.subscribed_quality_update());
      case pb::SignalResponse::kRequestResponse: {
        const auto& answer = message.request_response();
        // A refused track is filed under its cid for publish_track, and any other refusal under
        // its request id. OK answers are ignored, since success shows in a published-track or
        // participant message.
        if (answer.reason() != pb::RequestResponse::OK && answer.has_add_track()) {
          track_answers[answer.add_track().cid()] =
              std::unexpected(answer.message().empty() ? std::string("track refused") : answer.message());
          notify();
        } else if (answer.reason() != pb::RequestResponse::OK) {
          refused_requests[answer.request_id()] = answer.message().empty() ? "request refused" : answer.message();
          notify();
        }
        return;
      }
      default: return;
    }
  }

  // Messages are handled one at a time and in order, because the next recv() begins only after
  // on_message has returned. `self` keeps the room alive for as long as the loop runs.
  asio::awaitable<void> read_loop(std::shared_ptr<Impl> self) {
    while (!ended) {
      auto receiving = socket->recv();
      auto received = co_await std::move(receiving);
      // A message that was on its way while the room ended is not acted upon.
      if (ended) co_return;
      // A connection that failed under the reader is the signalling connection lost, as one
      // that closed is; a message we cannot take (too big) is the server's fault.
      if (!received) {
        const auto kind = received.error().kind;
        const bool lost = kind == LivekitError::Kind::connection || kind == LivekitError::Kind::timeout ||
                          kind == LivekitError::Kind::closed;
        co_return end(received.error().text, lost ? DisconnectReason::SignalClose : DisconnectReason::UnknownReason);
      }
      // An empty result is a close by the other end. If a send had failed before, its text
      // explains the loss better and is used instead.
      if (!*received) co_return end(send_failure.value_or("signalling connection closed"), DisconnectReason::SignalClose);
      pb::SignalResponse message;
      if (!message.ParseFromString(**received)) co_return end("the room server sent a message that does not parse");
      on_message(message);
    }
    (void)self;
  }

  asio::awaitable<void> ping_loop(std::shared_ptr<Impl> self) {
    std::chrono::seconds interval;
    std::chrono::seconds timeout;
    {
      // The join answer has set both values before this loop is spawned, so one copy is enough for
      // its whole run.
      std::lock_guard lock(state_mutex);
      interval = ping_interval;
      timeout = ping_timeout;
    }
    // Without an interval there is no loop, and so the pong timeout is not checked either.
    if (interval.count() <= 0) co_return;
    while (!ended) {
      pinger.expires_after(interval);
      error_code ec;
      co_await pinger.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // end() cancels the timer, so `ended` tells a wake-up for shutdown from an elapsed interval
      // and `ec` need not be read.
      if (ended) break;
      // Checked before each ping. With an interval of 10 s, a timeout of 15 s and no pong since
      // joining, the check at 10 s passes and a ping goes out; at 20 s the room ends.
      if (timeout.count() > 0 && Clock::now() - last_pong > timeout) {
        end("the room server stopped answering pings", DisconnectReason::SignalClose);
        break;
      }
      pb::SignalRequest request;
      request.mutable_ping_req()->set_timestamp(epoch_millis());
      auto sending = send_or_end(self, request.SerializeAsString());
      co_await std::move(sending);
    }
  }

  // On failure this only returns the error; Room::connect then calls end(), which aborts a socket
  // that was already opened.
  asio::awaitable<std::expected<void, LivekitError>> join(std::string url, std::string token) {
    auto target = signal_join_target(url, token);
    if (!target) co_return std::unexpected(error_of(LivekitError::Kind::connection, target.error()));
    auto connecting = SignalSocket::connect(strand, *target, options.signal);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(connected.error());
    socket = std::move(*connected);

    // The join answer comes first; a server that says nothing in time is abandoned.
    auto self = shared_from_this();
    // Tells our own abort from a real connection failure, as both make recv() fail. It is shared
    // because the timer's handler may run after this coroutine has returned.
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer limit(strand, options.signal.timeout);
    limit.async_wait([self, timed_out](error_code ec) {
      if (ec || *timed_out) return;
      *timed_out = true;
      // Aborting the socket is what brings the pending recv() back.
      if (self->socket) self->socket->abort();
    });
    auto receiving = socket->recv();
    auto first = co_await std::move(receiving);
    limit.cancel();
    // Looked at before the result of recv(), which would otherwise hide the timeout behind a
    // connection error.
    if (*timed_out) co_return std::unexpected(error_of(LivekitError::Kind::timeout, "no join answer from the room server"));
    if (!first) co_return std::unexpected(first.error());
    if (!*first) co_return std::unexpected(error_of(LivekitError::Kind::signalling, "the room server closed before the join answer"));
    pb::SignalResponse message;
    // A join has to be the first message; a leave in its place is reported as a refusal, anything
    // else as a protocol error.
    if (!message.ParseFromString(**first) || !message.has_join()) {
      if (message.has_leave()) co_return std::unexpected(error_of(LivekitError::Kind::signalling, "the room server refused the join"));
      co_return std::unexpected(error_of(LivekitError::Kind::signalling, "the room server's first message is not a join answer"));
    }
    const auto& join = message.join();
    {
      std::lock_guard lock(state_mutex);
      room_name = join.room().name();
      local = participant_of(join.participant());
      // People already in the room give no participant_joined events; a caller reads them with
      // remote_participants() after connecting.
      for (const auto& info : join.other_participants()) {
        if (info.state() == pb::ParticipantInfo::DISCONNECTED) continue;
        Participant p = participant_of(info);
        remotes.emplace(p.identity, std::move(p));
      }
      // Negative values become zero, which ping_loop understands as switched off.
      ping_interval = std::chrono::seconds(std::max(0, join.ping_interval()));
      ping_timeout = std::chrono::seconds(std::max(0, join.ping_timeout()));
    }
    share_remotes();
    for (const auto& server : join.ice_servers()) {
      detail::IceServerEntry entry;
      entry.urls.assign(server.urls().begin(), server.urls().end());
      entry.username = server.username();
      entry.credential = server.credential();
      ice_servers.push_back(std::move(entry));
    }
    // Restarts the pong clock, so the time spent connecting does not count against the timeout.
    last_pong = Clock::now();
    // Started last, so neither loop can see a half-recorded join.
    asio::co_spawn(strand, read_loop(self), asio::detached);
    asio::co_spawn(strand, ping_loop(self), asio::detached);
    co_return std::expected<void, LivekitError>{};
  }

  asio::awaitable<std::optional<RoomEvent>> next() {
    for (;;) {
      // The queue is tested before `ended`, so events from before the end, such as a final
      // participant_left, are still delivered. Each event goes to one caller only.
      if (!queue.empty()) {
        RoomEvent event = std::move(queue.front());
        queue.pop_front();
        co_return event;
      }
      if (ended) co_return std::nullopt;
      auto waiting = wait_change(Clock::time_point::max());
      co_await std::move(waiting);
    }
  }

  asio::awaitable<std::expected<void, LivekitError>> publish(DataToSend data) {
    if (ended) co_return std::unexpected(error_of(LivekitError::Kind::closed, "room disconnected: " + end_reason));
    if (auto ready = ensure_publisher(); !ready) co_return std::unexpected(ready.error());
    const auto deadline = Clock::now() + options.answer_timeout;
    // The first publication creates the connection and has to wait for the channel to open; later
    // ones find it open and pass straight through.
    while (!ended && !publisher->channel_open(data.reliable)) {
      if (Clock::now() >= deadline) co_return std::unexpected(error_of(LivekitError::Kind::timeout, "the publisher connection did not open in time"));
      auto waiting = wait_change(deadline);
      co_await std::move(waiting);
    }
    // The loop also stops when the room ends, so the two outcomes are told apart here.
    if (ended) co_return std::unexpected(error_of(LivekitError::Kind::closed, "room disconnected: " + end_reason));
    pb::DataPacket packet;
    // The channel a packet travels on now says whether it is reliable, and the published
    // definitions mark the field deprecated; servers that still read it would take an unset
    // field for reliable, so a lossy packet keeps naming itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    packet.set_kind(data.reliable ? pb::DataPacket::RELIABLE : pb::DataPacket::LOSSY);
#pragma GCC diagnostic pop
    {
      std::lock_guard lock(state_mutex);
      // Other participants' on_data reads the sender from these two fields.
      packet.set_participant_identity(local.identity);
      packet.set_participant_sid(local.sid);
    }
    for (const auto& identity : data.destination_identities) packet.add_destination_identities(identity);
    auto* user = packet.mutable_user();
    user->set_payload(data.payload);
    if (data.topic) user->set_topic(*data.topic);
    auto sent = publisher->send(data.reliable, packet.SerializeAsString());
    if (!sent) co_return std::unexpected(error_of(LivekitError::Kind::connection, sent.error()));
    co_return std::expected<void, LivekitError>{};
  }

  // The map is the complete set wanted, not a list of changes. Success is seen when a participant
  // update shows our attributes equal to it.
  asio::awaitable<std::expected<void, LivekitError>> set_attributes(std::map<std::string, std::string> attributes) {
    if (ended) co_return std::unexpected(error_of(LivekitError::Kind::closed, "room disconnected: " + end_reason));
    pb::SignalRequest request;
    auto* update = request.mutable_update_metadata();
    const std::uint32_t id = ++next_request_id;
    update->set_request_id(id);
    {
      std::lock_guard lock(state_mutex);
      // Keys we no longer want are cleared with an empty value.
      for (const auto& [key, value] : local.attributes) {
        // Example: with a=1 and b=2 stored and only a=3 wanted, the request holds a=3 and an empty
        // b.
        if (!attributes.contains(key)) (*update->mutable_attributes())[key] = "";
      }
    }
    for (const auto& [key, value] : attributes) (*update->mutable_attributes())[key] = value;
    auto sending = socket->send(request.SerializeAsString());
    auto sent = co_await std::move(sending);
    if (!sent) {
      send_failed(sent.error());
      co_return std::unexpected(sent.error());
    }
    const auto deadline = Clock::now() + options.answer_timeout;
    for (;;) {
      // The refusal is removed as it is read, so the map keeps no answers that were already
      // delivered.
      if (auto refused = refused_requests.find(id); refused != refused_requests.end()) {
        std::string text = "attributes refused: " + refused->second;
        refused_requests.erase(refused);
        co_return std::unexpected(error_of(LivekitError::Kind::signalling, std::move(text)));
      }
      {
        std::lock_guard lock(state_mutex);
        if (local.attributes == attributes) break;
      }
      // The end and the deadline are tested after the two possible answers, so an answer that
      // arrives just in time still counts.
      if (ended) co_return std::unexpected(error_of(LivekitError::Kind::closed, "room disconnected: " + end_reason));
      if (Clock::now() >= deadline) co_return std::unexpected(error_of(LivekitError::Kind::timeout, "no answer to the attribute change"));
      auto waiting = wait_change(deadline);
      co_await std::move(waiting);
    }
    co_return std::expected<void, LivekitError>{};
  }

  // Reads end_reason without the lock, which is fine on the strand because it is written nowhere
  // else.
  LivekitError closed_error() const { return error_of(LivekitError::Kind::closed, "room disconnected: " + end_reason); }

  // Coroutines of this type start when awaited, so `request` must live until then; callers keep it
  // in their own frame. The check for an ended room here also serves set_subscribed and
  // set_video_wants, which make none.
  asio::awaitable<std::expected<void, LivekitError>> send_request(const pb::SignalRequest& request) {
    if (ended) co_return std::unexpected(closed_error());
    auto sending = socket->send(request.SerializeAsString());
    auto sent = co_await std::move(sending);
    if (!sent) {
      send_failed(sent.error());
      co_return std::unexpected(sent.error());
    }
    co_return std::expected<void, LivekitError>{};
  }

  // Asks the server for the track, then adds it to the publisher connection and offers it.
  asio::awaitable<std::expected<LocalTrackPublication, LivekitError>> publish_track(std::shared_ptr<LocalAudioSource> audio,
                                                                                  std::shared_ptr<LocalVideoSource> video,
                                                                                  PublishOptions publish) {
    // The caller sets exactly one of the two sources, and a non-null video pointer is what makes
    // this a video track.
    if (ended) co_return std::unexpected(closed_error());
    const bool is_video = video != nullptr;
    const std::string cid = (is_video ? "video-" : "audio-") + std::to_string(++next_track_number);
    pb::SignalRequest request;
    auto* add = request.mutable_add_track();
    add->set_cid(cid);
    add->set_name(publish.name);
    add->set_type(is_video ? pb::VIDEO : pb::AUDIO);
    add->set_source(wire_source(publish.source));
    // Announces encryption only when there is a key provider, the same one that make_peer gives to
    // the connection.
    if (options.key_provider) add->set_encryption(pb::Encryption::GCM);
    auto asking = send_request(request);
    if (auto asked = co_await std::move(asking); !asked) co_return std::unexpected(asked.error());
    const auto deadline = Clock::now() + options.answer_timeout;
    // The answer may be a publication or a refusal; both are stored under the cid and both end the
    // wait.
    while (!track_answers.contains(cid)) {
      if (ended) co_return std::unexpected(closed_error());
      if (Clock::now() >= deadline) co_return std::unexpected(error_of(LivekitError::Kind::timeout, "no answer to the track"));
      auto waiting = wait_change(deadline);
      co_await std::move(waiting);
    }
    auto answer = std::move(track_answers[cid]);
    // Taken out once read, as the cid is not used for a request again.
    track_answers.erase(cid);
    if (!answer) co_return std::unexpected(error_of(LivekitError::Kind::signalling, "publish refused: " + answer.error()));
    // The connection is made only after the server has accepted the track, so a refused first
    // track opens nothing.
    if (auto ready = ensure_publisher(); !ready) co_return std::unexpected(ready.error());

    detail::SendTrackOptions send;
    send.track_id = cid;
    {
      std::lock_guard lock(state_mutex);
      // Our sid serves as the stream id, the convention by which publisher_among finds the
      // publisher of a received track.
      send.stream_ids = {local.sid};
    }
    send.codec = publish.video_codec;
    send.max_bitrate = publish.max_bitrate;
    send.max_framerate = publish.max_framerate;
    const bool screencast = publish.source == TrackSource::screen_share;
    auto sent = is_video ? publisher->add_video_track(*video, screencast, send) : publisher->add_audio_track(*audio, send);
    if (!sent) co_return std::unexpected(error_of(LivekitError::Kind::connection, sent.error()));
    // A new sender starts on the newest key. This relies on a cryptor existing only where there is
    // a key provider, since the provider is not tested here.
    if (sent->cryptor) sent->cryptor->set_key_index(options.key_provider->latest_index());
    LocalTrackPublication publication{answer->sid(), cid, is_video ? TrackKind::video : TrackKind::audio, publish.source,
                                      sent->codec};
    {
      std::lock_guard lock(state_mutex);
      local_tracks[publication.sid] = LocalTrack{publication, sent->cryptor, true};
    }
    // The publication is returned without waiting for this exchange. On a first publication
    // ensure_publisher's offer is still out, so this only sets offer_again and the track goes into
    // the second offer.
    negotiate();
    co_return publication;
  }

  // Returns a copy, so callers can work with the track after the lock has been released.
  std::optional<LocalTrack> local_track(const std::string& sid) const {
    std::lock_guard lock(state_mutex);
    const auto found = local_tracks.find(sid);
    if (found == local_tracks.end()) return std::nullopt;
    return found->second;
  }

  asio::awaitable<std::expected<void, LivekitError>> unpublish(std::string sid) {
    if (ended) co_return std::unexpected(closed_error());
    const auto track = local_track(sid);
    if (!track || !publisher) co_return std::unexpected(error_of(LivekitError::Kind::request, "no published track " + sid));
    // The connection knows the track by cid, the caller by sid; the stored publication translates.
    auto removed = publisher->remove_track(track->publication.cid);
    {
      std::lock_guard lock(state_mutex);
      // The entry goes even if the connection reported a failure, so the sid is no longer known to
      // later calls.
      local_tracks.erase(sid);
    }
    if (!removed) co_return std::unexpected(error_of(LivekitError::Kind::connection, removed.error()));
    // No separate request tells the server; the new offer without the track does.
    negotiate();
    co_return std::expected<void, LivekitError>{};
  }

  asio::awaitable<std::expected<void, LivekitError>> set_muted(std::string sid, bool muted) {
    if (ended) co_return std::unexpected(closed_error());
    const auto track = local_track(sid);
    if (!track || !publisher) co_return std::unexpected(error_of(LivekitError::Kind::request, "no published track " + sid));
    // Acts on our own sender before the server is told, so media stops without waiting for the
    // request.
    publisher->set_track_enabled(track->publication.cid, !muted);
    pb::SignalRequest request;
    request.mutable_mute()->set_sid(sid);
    request.mutable_mute()->set_muted(muted);
    auto sending = send_request(request);
    co_return co_await std::move(sending);
  }

  // Completes once the request is sent. The track itself comes or goes later, with a
  // track_subscribed or track_unsubscribed event.
  asio::awaitable<std::expected<void, LivekitError>> set_subscribed(std::string sid, bool subscribe) {
    pb::SignalRequest request;
    request.mutable_subscription()->add_track_sids(sid);
    request.mutable_subscription()->set_subscribe(subscribe);
    auto sending = send_request(request);
    co_return co_await std::move(sending);
  }

  asio::awaitable<std::expected<void, LivekitError>> set_video_wants(std::string sid, VideoWants wants) {
    pb::SignalRequest request;
    auto* settings = request.mutable_track_setting();
    settings->add_track_sids(sid);
    // The protocol states the opposite of our flag: disabled rather than enabled.
    settings->set_disabled(!wants.enabled);
    settings->set_width(wants.width);
    settings->set_height(wants.height);
    settings->set_fps(wants.fps);
    auto sending = send_request(request);
    co_return co_await std::move(sending);
  }

  asio::awaitable<void> release(std::shared_ptr<Impl> self) {
    if (!ended) {
      pb::SignalRequest request;
      request.mutable_leave()->set_reason(pb::CLIENT_INITIATED);
      // The result is not looked at, because the room ends next whether or not the goodbye got
      // through.
      auto sending = socket->send(request.SerializeAsString());
      co_await std::move(sending);
    }
    // Does nothing if the room ended while the goodbye was being sent; the earlier reason stays.
    self->end("the room was released", DisconnectReason::ClientInitiated);
  }

  asio::awaitable<std::expected<void, LivekitError>> leave() {
    // A room that has already ended has nothing left to close: the caller hears why.
    if (ended) co_return std::unexpected(error_of(LivekitError::Kind::closed, "the room is no longer connected"));
    pb::SignalRequest request;
    request.mutable_leave()->set_reason(pb::CLIENT_INITIATED);
    auto sending = socket->send(request.SerializeAsString());
    co_await std::move(sending);
    // Closes the socket in order after the leave message, before end() aborts whatever is left.
    auto closing = socket->close();
    co_await std::move(closing);
    end("left the room", DisconnectReason::ClientInitiated);
    co_return std::expected<void, LivekitError>{};
  }
};

Room::Room(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Does not wait for the goodbye: the spawned coroutine holds its own reference to the Impl and
// finishes on the strand after the Room is gone.
Room::~Room() {
  // Released by its last holder: say goodbye, then drop the connection.
  asio::co_spawn(impl_->strand, impl_->release(impl_), asio::detached);
}

asio::awaitable<std::expected<std::shared_ptr<Room>, LivekitError>> Room::connect(asio::any_io_executor executor, std::string url,
                                                                                  std::string token, RoomOptions options) {
  auto impl = std::make_shared<Impl>(std::move(executor), std::move(options));
  auto joining = impl->join(std::move(url), std::move(token));
  // The join runs on the room's strand although the caller may be on another executor, because it
  // writes strand-only state.
  auto spawned = core::await_on(impl->strand, std::move(joining));
  auto joined = co_await std::move(spawned);
  if (!joined) {
    // Posted to the strand, where end() must run; the captured pointer keeps the Impl until it has
    // closed what join opened.
    asio::post(impl->strand, [impl] { impl->end("join failed", DisconnectReason::JoinFailure); });
    co_return std::unexpected(joined.error());
  }
  // Both loops are already running here, and events that arrive before the first next_event() wait
  // in the queue.
  co_return std::shared_ptr<Room>(new Room(std::move(impl)));
}

// Like the other getters, this copies under the lock and can be called from any thread.
std::string Room::room_name() const {
  std::lock_guard lock(impl_->state_mutex);
  return impl_->room_name;
}

Participant Room::local_participant() const {
  std::lock_guard lock(impl_->state_mutex);
  return impl_->local;
}

// The order is that of the identities, because the map is sorted by them, not the order of
// joining.
std::vector<Participant> Room::remote_participants() const {
  std::lock_guard lock(impl_->state_mutex);
  std::vector<Participant> out;
  out.reserve(impl_->remotes.size());
  for (const auto& [identity, p] : impl_->remotes) out.push_back(p);
  return out;
}

// Empty while the room is running.
std::string Room::end_reason() const {
  std::lock_guard lock(impl_->state_mutex);
  return impl_->end_reason;
}

// UnknownReason is also the value before the end, so on its own it does not show that the room is
// over.
DisconnectReason Room::disconnect_reason() const {
  std::lock_guard lock(impl_->state_mutex);
  return impl_->disconnect_reason;
}

std::chrono::seconds Room::ping_interval() const {
  std::lock_guard lock(impl_->state_mutex);
  return impl_->ping_interval;
}

std::chrono::seconds Room::ping_timeout() const {
  std::lock_guard lock(impl_->state_mutex);
  return impl_->ping_timeout;
}

asio::awaitable<std::expected<void, LivekitError>> Room::set_attributes(std::map<std::string, std::string> attributes) {
  // Creating the coroutine runs none of its body; that begins on the strand, so strand-only state
  // is not touched from the caller's thread. The other forwarding calls follow the same pattern.
  auto work = impl_->set_attributes(std::move(attributes));
  auto run = core::net::on_strand(impl_->strand, std::move(work));
  co_return co_await std::move(run);
}

asio::awaitable<std::expected<void, LivekitError>> Room::publish_data(DataToSend data) {
  auto work = impl_->publish(std::move(data));
  auto run = core::net::on_strand(impl_->strand, std::move(work));
  co_return co_await std::move(run);
}

asio::awaitable<std::expected<LocalTrackPublication, LivekitError>> Room::publish_audio(std::shared_ptr<LocalAudioSource> source,
                                                                                    PublishOptions options) {
  // Refused here because publish_track dereferences the source without a test.
  if (!source) co_return std::unexpected(error_of(LivekitError::Kind::request, "no audio source"));
  auto work = impl_->publish_track(std::move(source), nullptr, std::move(options));
  auto run = core::net::on_strand(impl_->strand, std::move(work));
  co_return co_await std::move(run);
}

asio::awaitable<std::expected<LocalTrackPublication, LivekitError>> Room::publish_video(std::shared_ptr<LocalVideoSource> source,
                                                                                    PublishOptions options) {
  // publish_track would take two null pointers for an audio track, so an empty video source has to
  // stop here.
  if (!source) co_return std::unexpected(error_of(LivekitError::Kind::request, "no video source"));
  auto work = impl_->publish_track(nullptr, std::move(source), std::move(options));
  auto run = core::net::on_strand(impl_->strand, std::move(work));
  co_return co_await std::move(run);
}

asio::awaitable<std::expected<void, LivekitError>> Room::unpublish(std::string track_sid) {
  auto work = impl_->unpublish(std::move(track_sid));
  auto run = core::net::on_strand(impl_->strand, std::move(work));
  co_return co_await std::move(run);
}

asio::awaitable<std::expected<void, LivekitError>> Room::set_muted(std::string track_sid, bool muted) {
  auto work = impl_->set_muted(std::move(track_sid), muted);
  auto run = core::net::on_strand(impl_->strand, std::move(work));
  co_return co_await std::move(run);
}

asio::awaitable<std::expected<void, LivekitError>> Room::set_subscribed(std::string track_sid, bool subscribed) {
  auto work = impl_->set_subscribed(std::move(track_sid), subscribed);
  auto run = core::net::on_strand(impl_->strand, std::move(work));
  co_return co_await std::move(run);
}

asio::awaitable<std::expected<void, LivekitError>> Room::set_video_wants(std::string track_sid, VideoWants wants) {
  auto work = impl_->set_video_wants(std::move(track_sid), wants);
  auto run = core::net::on_strand(impl_->strand, std::move(work));
  co_return co_await std::move(run);
}

// Nothing is returned for a track we do not publish; false means the server asked for its video to
// be paused.
std::optional<bool> Room::sender_active(const std::string& track_sid) const {
  const auto track = impl_->local_track(track_sid);
  if (!track) return std::nullopt;
  return track->active;
}

std::shared_ptr<RemoteAudioStream> Room::remote_audio(const std::string& track_sid) const {
  std::lock_guard lock(impl_->state_mutex);
  // The map is keyed by mid, so a sid has to be searched for. The result is null until the track
  // has been subscribed, and for a video track.
  for (const auto& [mid, track] : impl_->subscribed) {
    if (track.track.sid == track_sid && track.audio) return track.audio;
  }
  return nullptr;
}

std::shared_ptr<RemoteVideoStream> Room::remote_video(const std::string& track_sid) const {
  std::lock_guard lock(impl_->state_mutex);
  for (const auto& [mid, track] : impl_->subscribed) {
    if (track.track.sid == track_sid && track.video) return track.video;
  }
  return nullptr;
}

// Reaches only the tracks published by now; one added later starts at the key provider's latest
// index.
void Room::set_sender_key_index(int index) {
  std::lock_guard lock(impl_->state_mutex);
  for (auto& [sid, track] : impl_->local_tracks) {
    if (track.cryptor) track.cryptor->set_key_index(index);
  }
}

std::map<CryptorKey, CryptorInfo> Room::cryptors() const {
  std::lock_guard lock(impl_->state_mutex);
  std::map<CryptorKey, CryptorInfo> out;
  for (const auto& [sid, track] : impl_->local_tracks) {
    // Entries are keyed by participant identity and track sid, with the flag true for tracks we
    // send. Tracks without a cryptor are left out.
    if (track.cryptor) out[{impl_->local.identity, sid}] = CryptorInfo{true, track.cryptor->key_index(), track.cryptor->state()};
  }
  for (const auto& [mid, track] : impl_->subscribed) {
    if (track.cryptor) {
      // The identity is the one recorded at subscription, so it is empty if the publisher was not
      // known then.
      out[{track.participant.identity, track.track.sid}] = CryptorInfo{false, track.cryptor->key_index(), track.cryptor->state()};
    }
  }
  return out;
}

std::shared_ptr<KeyProvider> Room::key_provider() const { return impl_->options.key_provider; }

// An empty result means that the room has ended and its queue is drained, so a reading loop can
// stop there.
asio::awaitable<std::optional<RoomEvent>> Room::next_event() {
  auto work = impl_->next();
  auto run = core::net::on_strand(impl_->strand, std::move(work));
  co_return co_await std::move(run);
}

// Returns a closed error if the room has already ended, while dropping the last reference without
// calling this also sends a goodbye.
asio::awaitable<std::expected<void, LivekitError>> Room::leave() {
  auto work = impl_->leave();
  auto run = core::net::on_strand(impl_->strand, std::move(work));
  co_return co_await std::move(run);
}

}  // namespace venlox::livekit
