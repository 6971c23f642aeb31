/*
 * Runs the room server: HTTPS requests and WebSocket signalling on one port, with WebRTC peer
 * connections behind them. serve reads requests, admits an upgrade by its token and runs a
 * Session, whose messages go to handle; Impl owns the rooms, sessions and flows that the sessions
 * change. Data packets pass from published through forward to deliver, and media from
 * track_arrived and relay_frame to each subscriber's link. This state has no locks, so work from
 * WebRTC's threads must be posted to the io_context. A participant must be in its room and in
 * sessions before its subscriber connection opens.
 */
#include "venlox/sfu/sfu_server.hpp"

#include <algorithm>
#include <atomic>
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "http_wire.hpp"
#include "listener.hpp"
#include "side_port.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/sfu/peer_link.hpp"
#include "venlox/testbed/http_message.hpp"
#include "venlox/testbed/livekit_token.hpp"
#include "venlox/testbed/room_server.hpp"

namespace venlox::sfu {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using testbed::Request;
using testbed::Response;
// Signalling is never compressed (no permessage-deflate is offered or accepted): the stream
// is made without the compressor, whose code would only be compiled and never run.
using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>, false>;

namespace {

// Signalling messages are small; a peer that sends more is misbehaving, not busy.
constexpr std::size_t kMaxSignalBytes = 4u << 20;
// One MiB, or 1048576 bytes. serve gives it to the parser, so a longer body is a read error and
// the connection ends without a response.
constexpr std::uint64_t kMaxBodyBytes = 1u << 20;
// Reliable packets for a participant whose channel is still opening wait, this many at most.
constexpr std::size_t kHeldPerChannel = 256;
constexpr std::string_view kReliable = "_reliable";
constexpr std::string_view kLossy = "_lossy";
// The sender named when a SendData or test send gives none. It need not be a member of the room.
constexpr std::string_view kServiceIdentity = "venlox-ds";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Names two cases only: 401 is unauthorized and the rest forbidden. serve builds its 404 and 503
// answers itself before it would come here.
Response refusal_response(const Refusal& refusal) {
  return testbed::error_response(refusal.status, refusal.status == 401 ? "unauthorized" : "forbidden", refusal.reason);
}

Response bad_request(std::string_view message) { return testbed::error_response(400, "bad_request", message); }

// The token of a signalling or validation request: the query's access_token, else a bearer header.
std::string access_token_of(const Request& request) {
  if (auto token = request.query_param("access_token")) return std::string(*token);
  // The scheme is matched exactly, and 7 is the length of "Bearer " with its space. With neither
  // form present the token is empty, which check_join_token refuses with 401.
  if (auto header = request.header("authorization"); header && header->starts_with("Bearer ")) {
    return std::string(header->substr(7));
  }
  return {};
}

}  // namespace

// Named ahead because the two types refer to each other: Impl holds sessions through shared_ptr,
// and Session's inline methods need Impl complete.
struct Session;

// The state shared by all connections and sessions. Coroutines and sessions hold it by shared_ptr,
// so it lives until the last of them has ended, even past the SfuServer; the key-frame hook given
// to WebRTC holds it weakly.
struct SfuServer::Impl : std::enable_shared_from_this<SfuServer::Impl> {
  Impl(asio::io_context& io, SfuOptions options, std::unique_ptr<testbed::SidePort> listener)
      : io(io), options(std::move(options)), listener(std::move(listener)) {}

  asio::io_context& io;
  SfuOptions options;
  std::unique_ptr<testbed::SidePort> listener;
  crypto::Bytes secret;
  std::shared_ptr<RtcFactory> rtc;
  // By room name. join creates an entry and leave_room erases it with its last member, so a room
  // without members does not linger between calls.
  std::map<std::string, RoomRecord, std::less<>> rooms;
  // Keyed by sid, not identity, so a participant that joins again has a new key and the end of its
  // old session cannot remove the new one.
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions;  // by participant sid
  // Affects upgrades to /rtc only; /rtc/validate still answers by the token alone.
  bool refuse_joins = false;
  // Join answers and token validations held back by a test: for how long, and how many more
  // (-1: until told otherwise).
  std::chrono::milliseconds hold_for{0};
  int holds_left = 0;
  // Connection qualities a test set, by identity; everyone else is EXCELLENT.
  std::map<std::string, livekit::ConnectionQuality, std::less<>> qualities;
  // Per published track sid: whether any subscriber wanted it when the publisher was last told.
  std::map<std::string, bool, std::less<>> wanted_tracks;
  // Relayed media, per published track sid: where it arrives and how much came in; per
  // subscriber how much went out (counted on WebRTC's threads).
  struct Outflow {
    // Atomic because the sent hook adds to them on WebRTC's threads while tracks_json reads them
    // on the server's.
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> bytes{0};
  };
  // An entry exists from the arrival of a track's media until the track ends or its publisher
  // leaves. A frame finds it by publisher_sid and mid together, since a mid is unique only within
  // one connection.
  struct Flow {
    std::string publisher_sid;
    std::string mid;  // of the publisher connection's receiver
    bool video = false;
    std::uint64_t frames_in = 0;
    std::uint64_t bytes_in = 0;
    std::map<std::string, std::shared_ptr<Outflow>, std::less<>> out;  // by subscriber sid
  };
  std::map<std::string, Flow, std::less<>> flows;
  bool stopped = false;

  asio::awaitable<void> quality_loop();
  asio::awaitable<void> held_back();
  void announce(const RoomRecord& room, const Member& member);
  void refresh_dynacast(const RoomRecord& room);
  // Media relay: a publisher's track arrived; one of its frames came; a subscriber's link
  // gets the room's tracks; a track goes away.
  void track_arrived(Session& publisher, const ReceivedTrack& track);
  void relay_frame(Session& publisher, const std::string& mid, const std::shared_ptr<const RelayedFrame>& frame);
  // The publisher took a track out of its connection: it is unpublished.
  void track_ended(Session& publisher, const std::string& mid);
  void relay_to(Session& subscriber, const std::string& track_sid);
  void relay_all_to(Session& subscriber);
  void drop_flow(const std::string& track_sid);
  nlohmann::ordered_json tracks_json() const;
  asio::awaitable<void> serve(testbed::TlsStream& stream, testbed::TrackedConnection& tracked);
  std::expected<JoinGrant, Refusal> check_grant(const Request& request) const;
  std::expected<JoinGrant, Refusal> admit(const Request& request) const;
  void join(const std::shared_ptr<Session>& session, const JoinGrant& grant);
  void broadcast(const RoomRecord& room, const livekit::SignalResponse& message, std::string_view except_sid);
  // recipients counts addressed members with a session, delivered those whose channel took the
  // packet at once. With three addressed and one channel still opening, the result is 3 and 2.
  struct Sent {
    int recipients = 0;
    int delivered = 0;
  };
  Sent forward(std::string_view room_name, livekit::DataPacket packet, std::string_view identity, std::string_view sid,
               bool reliable);
  Sent publish_as(std::string_view room_name, std::string_view identity, std::string payload,
                  const std::vector<std::string>& destinations, bool reliable, std::optional<std::string> topic);
  int drop_all();
  Response answer(const Request& request);
  Response admin(const Request& request, const nlohmann::json& body);
  Response test_control(const Request& request, const nlohmann::json& body);
  // Ends the participant's session in the room with the reason; 404 when it is not there.
  Response remove_participant(const std::string& room, const std::string& identity, livekit::DisconnectReason reason);
};

// One participant: its signalling socket and its two peer connections.
struct Session : std::enable_shared_from_this<Session> {
  // ws must stay declared before wake: members are initialised in that order, and wake takes its
  // executor from the member, the parameter of the same name having been moved from.
  Session(std::shared_ptr<SfuServer::Impl> server, Ws ws)
      : server(std::move(server)), ws(std::move(ws)), wake(this->ws.get_executor()) {}

  std::shared_ptr<SfuServer::Impl> server;
  Ws ws;
  asio::steady_timer wake;
  std::string room;
  std::string identity;
  std::string sid;
  JoinGrant grant;
  // Filled by send and written out by write_loop alone, as a WebSocket stream allows one write at
  // a time.
  std::deque<std::string> outbox;
  std::shared_ptr<PeerLink> subscriber;
  std::shared_ptr<PeerLink> publisher;
  std::map<std::string, std::deque<std::string>, std::less<>> held;
  std::chrono::steady_clock::time_point last_seen = std::chrono::steady_clock::now();
  std::uint32_t next_description_id = 1;
  // left: out of the room, requests no longer handled. closing: write_loop closes the WebSocket
  // once outbox is empty. closed: the socket is shut and sends are dropped. end sets left and
  // closed at once; kick sets left and closing, and closed follows after the leave is written.
  bool left = false;
  bool closing = false;
  bool closed = false;

  // Only queues the message, so it can be called while walking the rooms or sessions. If
  // write_loop is not asleep the cancel does nothing, and the loop finds the message at its next
  // pass.
  void send(const livekit::SignalResponse& message) {
    if (closed) return;
    outbox.push_back(message.SerializeAsString());
    wake.cancel();
  }

  void send_trickle(const std::string& candidate, livekit::SignalTarget target) {
    livekit::SignalResponse message;
    message.mutable_trickle()->set_candidateinit(candidate);
    message.mutable_trickle()->set_target(target);
    send(message);
  }

  void send_description(std::string_view type, const std::string& sdp, std::uint32_t id) {
    livekit::SignalResponse message;
    auto* description = type == "offer" ? message.mutable_offer() : message.mutable_answer();
    description->set_type(std::string(type));
    description->set_sdp(sdp);
    description->set_id(id);
    send(message);
  }

  // Reliable packets still waiting for this participant's channel to open.
  std::size_t held_count() const {
    std::size_t count = 0;
    for (const auto& [label, queue] : held) count += queue.size();
    return count;
  }

  // Hands a packet to this participant's subscriber channel; a reliable one waits while
  // the channel is still opening, and behind any packet still waiting there: the channel
  // reports itself open before its open event reaches this session, and a packet sent
  // straight away then would overtake the ones held for it. Answers whether it went out now.
  bool deliver(std::string_view label, const std::string& bytes) {
    // False covers two outcomes: a reliable packet was kept for later, or the packet was dropped,
    // as a lossy one is whenever the channel cannot take it now.
    auto& queue = held[std::string(label)];
    if (queue.empty() && subscriber && subscriber->send(label, bytes)) return true;
    if (label == kReliable && !left) {
      // At 256 waiting packets a further one is not kept; those already waiting hold their places.
      if (queue.size() < kHeldPerChannel) queue.push_back(bytes);
    }
    return false;
  }

  // A peer connection whose events come back on this session's executor; none (and the
  // participant gone) when WebRTC refuses one or the server is going away.
  std::shared_ptr<PeerLink> open_link(PeerEvents events) {
    // Empty once ~SfuServer has reset the factory. end runs before null is returned, so a caller
    // has only to stop.
    if (!server->rtc) {
      end();
      return nullptr;
    }
    auto link = PeerLink::open(*server->rtc, ws.get_executor(), std::move(events));
    if (!link) {
      fmt::print(stderr, "venlox-testbed-sfu: {}\n", link.error());
      end();
      return nullptr;
    }
    return std::move(*link);
  }

  // The order matters: both data channels and the room's present tracks are added before the first
  // offer, so that one offer describes them all. Called by join once the session has its room and
  // sid, which the relay methods read.
  void open_subscriber() {
    auto self = weak_from_this();
    PeerEvents events{
        .candidate = [self](std::string candidate) {
          if (auto s = self.lock()) s->send_trickle(candidate, livekit::SUBSCRIBER);
        },
        .channel_state = [self](const std::string& label, bool open) {
          auto s = self.lock();
          if (!s || !open) return;
          // The queue is taken out whole before sending, which leaves it empty, so deliver may
          // send straight to the channel from then on. Held packets keep the order in which they
          // came.
          auto queue = std::exchange(s->held[label], {});
          for (const auto& bytes : queue) s->subscriber->send(label, bytes);
        },
        .message = [](const std::string&, std::string) {},
        .failed = [self] {
          if (auto s = self.lock()) {
            fmt::print(stderr, "venlox-testbed-sfu: {} subscriber connection failed\n", s->identity);
            s->end();
          }
        }};
    subscriber = open_link(std::move(events));
    if (!subscriber) return;
    (void)subscriber->add_channel(std::string(kReliable), true);
    (void)subscriber->add_channel(std::string(kLossy), false);
    server->relay_all_to(*this);
    offer_subscriber();
  }

  // One subscriber offer at a time: tracks added while one is out go in the next, made once
  // its answer is in. (Two offers in flight would have the second refused.)
  bool offering = false;
  // Several requests while an offer is out fold into one: three tracks arriving then give a single
  // second offer, not three.
  bool offer_again = false;
  void offer_subscriber() {
    if (!subscriber) return;
    if (offering) {
      offer_again = true;
      return;
    }
    // Cleared in subscriber_answered, after the client's answer has been taken, so the next offer
    // starts only then.
    offering = true;
    auto self = weak_from_this();
    const std::uint32_t id = next_description_id++;
    subscriber->make_offer([self, id](std::expected<std::string, std::string> sdp) {
      auto s = self.lock();
      if (!s) return;
      if (!sdp) {
        fmt::print(stderr, "venlox-testbed-sfu: {} subscriber offer: {}\n", s->identity, sdp.error());
        return s->end();
      }
      s->send_description("offer", *sdp, id);
    });
  }
  void subscriber_answered() {
    // Cleared before the call below, which would otherwise see an offer still out and only set
    // offer_again once more.
    offering = false;
    if (std::exchange(offer_again, false)) offer_subscriber();
  }

  void open_publisher() {
    // Reached by the first offer or an earlier candidate, whichever comes first; a later call
    // keeps the connection that is there.
    if (publisher) return;
    auto self = weak_from_this();
    PeerEvents events{
        .track = [self](ReceivedTrack track) {
          // Events can still arrive after the participant has left, when its member record is
          // gone; left stops them here.
          if (auto s = self.lock(); s && !s->left) s->server->track_arrived(*s, track);
        },
        .frame = [self](const std::string& mid, std::shared_ptr<const RelayedFrame> frame) {
          if (auto s = self.lock(); s && !s->left) s->server->relay_frame(*s, mid, frame);
        },
        .track_gone = [self](const std::string& mid) {
          if (auto s = self.lock(); s && !s->left) s->server->track_ended(*s, mid);
        },
        .candidate = [self](std::string candidate) {
          if (auto s = self.lock()) s->send_trickle(candidate, livekit::PUBLISHER);
        },
        .channel_state = [](const std::string&, bool) {},
        .message = [self](const std::string& label, std::string bytes) {
          if (auto s = self.lock()) s->published(label, bytes);
        },
        .failed = [self] {
          if (auto s = self.lock()) {
            fmt::print(stderr, "venlox-testbed-sfu: {} publisher connection failed\n", s->identity);
            s->end();
          }
        }};
    publisher = open_link(std::move(events));
  }

  // A packet this participant published: forwarded under the name the server knows it by.
  void published(std::string_view label, const std::string& bytes) {
    // The grant is checked per packet, because the client may open channels whatever its token
    // permits. The channel's label, not the packet, decides whether it is forwarded as reliable.
    if (left || !grant.can_publish_data) return;
    if (label != kReliable && label != kLossy) return;
    livekit::DataPacket packet;
    if (!packet.ParseFromString(bytes)) return;
    server->forward(room, std::move(packet), identity, sid, label == kReliable);
  }

  void handle(const livekit::SignalRequest& request);
  Member* own_member();
  void add_track(const livekit::AddTrackRequest& request);
  void mute(const livekit::MuteTrackRequest& request);

  // What this participant asked of each track it receives (by track sid); it is subscribed
  // to every track until it says otherwise.
  struct Wants {
    bool subscribed = true;
    bool disabled = false;
    // Reported by tracks_json; relay_frame does not choose frames by size or rate.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
  };
  std::map<std::string, Wants, std::less<>> wants;
  // No entry means yes. Being disabled pauses a track without unsubscribing: subscribed true with
  // disabled true gives false.
  bool receives(std::string_view track_sid) const {
    const auto found = wants.find(track_sid);
    return found == wants.end() || (found->second.subscribed && !found->second.disabled);
  }

  // Leaves the room: the others are told, the peer connections close.
  void leave_room() {
    // May be reached more than once, for instance by kick and then by end when run finishes; only
    // the first call acts.
    if (left) return;
    left = true;
    held.clear();
    if (auto found = server->rooms.find(room); found != server->rooms.end()) {
      auto& members = found->second.members;
      const auto it = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.sid == sid; });
      if (it != members.end()) {
        fmt::print(stderr, "venlox-testbed-sfu: {} left {}\n", identity, room);
        // Built before the erase below, which destroys the member it describes. The tracks are
        // dropped before that too, as their sids are read from the same member.
        livekit::SignalResponse update;
        *update.mutable_update()->add_participants() = participant_info(*it, livekit::ParticipantInfo::DISCONNECTED);
        for (const auto& track : it->tracks) {
          server->wanted_tracks.erase(track.info.sid());
          server->drop_flow(track.info.sid());
        }
        members.erase(it);
        server->broadcast(found->second, update, sid);
        // Erasing the room ends the use of found, so the refresh happens only for a room that
        // remains; there it may tell publishers that nobody receives their track now.
        if (members.empty()) {
          server->rooms.erase(found);
        } else {
          server->refresh_dynacast(found->second);
        }
      }
    }
    // This drops the map's reference to the session, so whoever called must hold another; the
    // pointer comparison leaves a different session under the same sid alone.
    if (auto found = server->sessions.find(sid); found != server->sessions.end() && found->second.get() == this) {
      server->sessions.erase(found);
    }
    if (subscriber) subscriber->close();
    if (publisher) publisher->close();
  }

  void close_socket() {
    // Cuts the connection without a WebSocket close. Cancelling wake lets write_loop see closed,
    // and closing the socket fails the pending read, which ends run.
    if (closed) return;
    closed = true;
    outbox.clear();
    wake.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  // Ends at once, throwing away messages not yet written; kick is the way out that still sends
  // them.
  void end() {
    leave_room();
    close_socket();
  }

  // Told to go (removed, its room deleted, its identity joined again elsewhere): the leave is
  // sent, then the connection closes cleanly (see write_loop).
  void kick(livekit::DisconnectReason reason) {
    livekit::SignalResponse leave;
    leave.mutable_leave()->set_reason(reason);
    leave.mutable_leave()->set_action(livekit::LeaveRequest::DISCONNECT);
    // Queued before closing is set, because write_loop closes as soon as it finds outbox empty
    // with closing true.
    send(leave);
    leave_room();
    closing = true;
    wake.cancel();
  }

  asio::awaitable<void> write_loop() {
    auto keep = shared_from_this();
    while (!closed) {
      if (outbox.empty()) {
        if (closing) {
          // A WebSocket close that waits for the participant's, as a room server does: the
          // reader goes on taking in what the participant still sends until then. Shutting
          // the socket down at once would reset the connection whenever a request of theirs
          // waited unread, and a reset throws away what the participant has not read yet
          // (the leave, and a client whose send meets the reset gives up reading).
          co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
          close_socket();
          break;
        }
        // Sleeps without limit; send, kick and close_socket end it by cancelling. The loop then
        // looks at all conditions afresh, so a cancel needs to carry no reason.
        wake.expires_at(asio::steady_timer::time_point::max());
        co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      // Moved out of the queue first: the buffer must stay valid until the write finishes, and
      // close_socket may clear outbox meanwhile.
      std::string message = std::move(outbox.front());
      outbox.pop_front();
      auto [error, written] = co_await ws.async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
      if (error) {
        end();
        break;
      }
    }
  }

  // A participant that stops pinging for longer than the timeout is gone.
  asio::awaitable<void> watchdog() {
    auto keep = shared_from_this();
    asio::steady_timer timer(ws.get_executor());
    const auto timeout = std::chrono::seconds(server->options.ping.timeout_seconds);
    while (!closed && !left) {
      timer.expires_after(std::chrono::seconds(1));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // Checked about once a second and against any message, not pings alone, as run sets
      // last_seen on each read. With a timeout of 15 seconds, silence is noticed about 15 to 16
      // seconds after the last message.
      if (std::chrono::steady_clock::now() - last_seen > timeout) {
        fmt::print(stderr, "venlox-testbed-sfu: {} stopped pinging\n", identity);
        end();
      }
    }
  }

  asio::awaitable<void> run() {
    // Holds the session for as long as the reader runs, since leave_room takes it out of sessions.
    // The writer and the watchdog each do the same.
    auto keep = shared_from_this();
    ws.binary(true);
    asio::co_spawn(ws.get_executor(), write_loop(), asio::detached);
    asio::co_spawn(ws.get_executor(), watchdog(), asio::detached);
    beast::flat_buffer buffer;
    while (!closed) {
      auto [error, size] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (error) break;
      last_seen = std::chrono::steady_clock::now();
      // After a kick the loop reads on until the socket closes, but requests are no longer acted
      // on.
      if (ws.got_binary() && !left) {
        livekit::SignalRequest request;
        const auto data = buffer.cdata();
        // A message that does not parse is skipped and the session goes on; it still counts as a
        // sign of life.
        if (request.ParseFromArray(data.data(), static_cast<int>(data.size()))) handle(request);
      }
      buffer.consume(buffer.size());
    }
    end();
  }
};

// Carries out one signalling request. The two connections run in opposite directions: the client
// offers for the publisher and is answered here, while the server offers for the subscriber and
// takes the client's answer. Results of these WebRTC calls come through callbacks, which lock a
// weak pointer and do nothing if the session has gone.
void Session::handle(const livekit::SignalRequest& request) {
  auto self = weak_from_this();
  switch (request.message_case()) {
    case livekit::SignalRequest::kOffer: {
      open_publisher();
      if (!publisher) return;
      const std::uint32_t id = request.offer().id();
      publisher->answer_offer(request.offer().sdp(), [self, id](std::expected<std::string, std::string> sdp) {
        auto s = self.lock();
        if (!s) return;
        if (!sdp) {
          fmt::print(stderr, "venlox-testbed-sfu: {} publisher: {}\n", s->identity, sdp.error());
          return s->end();
        }
        s->send_description("answer", *sdp, id);
      });
      return;
    }
    case livekit::SignalRequest::kAnswer:
      if (!subscriber) return;
      subscriber->take_answer(request.answer().sdp(), [self](std::expected<bool, std::string> taken) {
        auto s = self.lock();
        if (!s) return;
        if (!taken) {
          fmt::print(stderr, "venlox-testbed-sfu: {} subscriber: {}\n", s->identity, taken.error());
          return s->end();
        }
        // Only now may the next offer start; one held back by offer_again is made inside this
        // call.
        s->subscriber_answered();
      });
      return;
    case livekit::SignalRequest::kTrickle: {
      // A candidate may come before the offer it belongs to, so the publisher connection is opened
      // here too. For the subscriber nothing is opened, and a candidate without a connection is
      // ignored.
      if (request.trickle().target() == livekit::PUBLISHER) open_publisher();
      auto& link = request.trickle().target() == livekit::PUBLISHER ? publisher : subscriber;
      if (link) (void)link->add_candidate(request.trickle().candidateinit());
      return;
    }
    case livekit::SignalRequest::kLeave:
      end();
      return;
    case livekit::SignalRequest::kPing: {
      livekit::SignalResponse pong;
      pong.set_pong(request.ping());
      send(pong);
      return;
    }
    case livekit::SignalRequest::kPingReq: {
      livekit::SignalResponse pong;
      pong.mutable_pong_resp()->set_last_ping_timestamp(request.ping_req().timestamp());
      pong.mutable_pong_resp()->set_timestamp(now_ms());
      send(pong);
      return;
    }
    case livekit::SignalRequest::kUpdateMetadata: {
      const auto& update = request.update_metadata();
      auto found = server->rooms.find(room);
      Member* member = found == server->rooms.end() ? nullptr : find_member(found->second, identity);
      if (member == nullptr) return;
      auto changed = apply_metadata_update(*member, update);
      // changed holds an error when refused, otherwise whether anything differed. An answer goes
      // out when the client gave a request id or was refused: id 0 with an accepted update gets
      // none, while id 7 with an unchanged name gets OK but causes no broadcast.
      if (update.request_id() != 0 || !changed) {
        livekit::SignalResponse answer;
        auto* response = answer.mutable_request_response();
        response->set_request_id(update.request_id());
        response->set_reason(changed ? livekit::RequestResponse::OK : livekit::RequestResponse::NOT_ALLOWED);
        if (!changed) response->set_message(changed.error().reason);
        *response->mutable_update_metadata() = update;
        send(answer);
      }
      if (changed && *changed) {
        livekit::SignalResponse message;
        *message.mutable_update()->add_participants() = participant_info(*member, livekit::ParticipantInfo::ACTIVE);
        server->broadcast(found->second, message, {});
      }
      return;
    }
    case livekit::SignalRequest::kAddTrack:
      return add_track(request.add_track());
    case livekit::SignalRequest::kMute:
      return mute(request.mute());
    case livekit::SignalRequest::kSubscription: {
      const auto& update = request.subscription();
      // The ids may be listed directly or under participants; both lists are joined. They are
      // recorded even for a track not seen yet, and relay_frame reads them per frame, so no new
      // offer is needed.
      std::vector<std::string> sids(update.track_sids().begin(), update.track_sids().end());
      for (const auto& tracks : update.participant_tracks()) sids.insert(sids.end(), tracks.track_sids().begin(), tracks.track_sids().end());
      for (const auto& track_sid : sids) wants[track_sid].subscribed = update.subscribe();
      if (auto found = server->rooms.find(room); found != server->rooms.end()) server->refresh_dynacast(found->second);
      return;
    }
    case livekit::SignalRequest::kTrackSetting: {
      const auto& settings = request.track_setting();
      for (const auto& track_sid : settings.track_sids()) {
        // Replaces the settings and leaves subscribed as it was; the two requests are independent.
        auto& wanted = wants[track_sid];
        wanted.disabled = settings.disabled();
        wanted.width = settings.width();
        wanted.height = settings.height();
        wanted.fps = settings.fps();
      }
      if (auto found = server->rooms.find(room); found != server->rooms.end()) server->refresh_dynacast(found->second);
      return;
    }
    default:
      return;  // the rest of the protocol is not spoken here
  }
}

// Null when the room is gone or has nobody of this identity. It points into the room's member
// list, so fetch it anew after anyone joins or leaves.
Member* Session::own_member() {
  auto found = server->rooms.find(room);
  return found == server->rooms.end() ? nullptr : find_member(found->second, identity);
}

namespace {

// The caller adds a copy of the refused request, which tells the client what the refusal answers.
livekit::SignalResponse refused_request(const TrackRefusal& refusal) {
  livekit::SignalResponse answer;
  auto* response = answer.mutable_request_response();
  response->set_reason(refusal.reason);
  response->set_message(refusal.message);
  return answer;
}

}  // namespace

void Session::add_track(const livekit::AddTrackRequest& request) {
  Member* member = own_member();
  if (member == nullptr) return;
  auto accepted = accept_track(*member, request);
  if (!accepted) {
    fmt::print(stderr, "venlox-testbed-sfu: {} may not publish {}: {}\n", identity, request.cid(), accepted.error().message);
    auto answer = refused_request(accepted.error());
    *answer.mutable_request_response()->mutable_add_track() = request;
    return send(answer);
  }
  livekit::SignalResponse published;
  published.mutable_track_published()->set_cid(request.cid());
  *published.mutable_track_published()->mutable_track() = *accepted;
  // The publisher learns its track's sid before the announcement that lists it. The refresh comes
  // last: a new track has no entry in wanted_tracks, so for video the publisher is told at once
  // whether anyone wants it.
  send(published);
  const auto& joined = server->rooms.find(room)->second;
  server->announce(joined, *member);
  server->refresh_dynacast(joined);
}

void Session::mute(const livekit::MuteTrackRequest& request) {
  Member* member = own_member();
  if (member == nullptr) return;
  auto changed = mute_track(*member, request.sid(), request.muted());
  if (!changed) {
    auto answer = refused_request(changed.error());
    *answer.mutable_request_response()->mutable_mute() = request;
    return send(answer);
  }
  // Frames need no action here: relay_frame looks at the muted flag for each one.
  if (*changed) server->announce(server->rooms.find(room)->second, *member);
}

// The publisher's receiver carries the track id the client published it under (its cid).
void SfuServer::Impl::track_arrived(Session& publisher, const ReceivedTrack& track) {
  Member* member = publisher.own_member();
  if (member == nullptr) return;
  // An AddTrack request must have been accepted first, or the media is ignored: the track id is
  // matched against the cid it gave.
  const auto published = std::find_if(member->tracks.begin(), member->tracks.end(),
                                      [&](const PublishedTrack& t) { return t.cid == track.track_id; });
  if (published == member->tracks.end()) {
    fmt::print(stderr, "venlox-testbed-sfu: {} sends media it did not publish ({})\n", publisher.identity, track.track_id);
    return;
  }
  const std::string track_sid = published->info.sid();
  auto& flow = flows[track_sid];
  flow.publisher_sid = publisher.sid;
  flow.mid = track.mid;
  flow.video = track.video;
  const auto room = rooms.find(publisher.room);
  if (room == rooms.end()) return;
  for (const auto& other : room->second.members) {
    if (other.sid == publisher.sid) continue;
    if (auto session = sessions.find(other.sid); session != sessions.end()) {
      // relay_to adds the track without negotiating, so each subscriber is sent an offer
      // afterwards. Those who join later get the track from relay_all_to instead.
      relay_to(*session->second, track_sid);
      session->second->offer_subscriber();
    }
  }
}

// Adds one track to one subscriber's connection; the caller makes the offer. It does nothing
// without a connection or the right to subscribe, for the participant's own track, or when the
// track is there already, so it may be repeated.
void SfuServer::Impl::relay_to(Session& subscriber, const std::string& track_sid) {
  const auto flow = flows.find(track_sid);
  if (flow == flows.end() || !subscriber.subscriber || !subscriber.grant.can_subscribe) return;
  if (flow->second.publisher_sid == subscriber.sid || subscriber.subscriber->has_relay_track(track_sid)) return;
  auto counted = std::make_shared<Outflow>();
  flow->second.out[subscriber.sid] = counted;
  // Weak, because the hooks end up in a link that the session owns and Impl holds the session; a
  // strong pointer would close a circle.
  std::weak_ptr<Impl> weak = weak_from_this();
  RelaySenderHooks hooks;
  // From WebRTC's threads: the request is posted to the server's thread.
  hooks.key_frame_wanted = [weak, track_sid] {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->io, [weak, track_sid] {
      auto server = weak.lock();
      if (!server) return;
      // Looked up again by sid: between the request and this turn the track may have ended or its
      // publisher left.
      const auto flow = server->flows.find(track_sid);
      if (flow == server->flows.end()) return;
      const auto publisher = server->sessions.find(flow->second.publisher_sid);
      if (publisher != server->sessions.end() && publisher->second->publisher) {
        publisher->second->publisher->request_key_frame(flow->second.mid);
      }
    });
  };
  // Holds the counter itself rather than the flow, so a late call stays valid after the flow is
  // erased.
  hooks.sent = [counted](std::size_t bytes) {
    counted->frames += 1;
    counted->bytes += bytes;
  };
  if (auto added = subscriber.subscriber->add_relay_track(track_sid, flow->second.publisher_sid, flow->second.video, std::move(hooks));
      !added) {
    fmt::print(stderr, "venlox-testbed-sfu: {} cannot receive {}: {}\n", subscriber.identity, track_sid, added.error());
  }
}

void SfuServer::Impl::relay_all_to(Session& subscriber) {
  // flows covers every room, so each is matched to the subscriber's room through its publisher.
  for (const auto& [track_sid, flow] : flows) {
    const auto publisher = sessions.find(flow.publisher_sid);
    if (publisher == sessions.end() || publisher->second->room != subscriber.room) continue;
    relay_to(subscriber, track_sid);
  }
}

// Mute, unsubscribe and disabled settings stop the frames for whoever they concern; the
// frames are never opened, only counted and passed on.
void SfuServer::Impl::relay_frame(Session& publisher, const std::string& mid, const std::shared_ptr<const RelayedFrame>& frame) {
  Member* member = publisher.own_member();
  if (member == nullptr) return;
  auto flow = std::find_if(flows.begin(), flows.end(), [&](const auto& entry) {
    return entry.second.publisher_sid == publisher.sid && entry.second.mid == mid;
  });
  if (flow == flows.end()) return;
  // Counted before the mute test, so frames_in and bytes_in include what arrives while the track
  // is muted, though none of it goes out.
  flow->second.frames_in += 1;
  flow->second.bytes_in += frame->bytes.size();
  const std::string& track_sid = flow->first;
  const auto* track = find_track(*member, track_sid);
  if (track == nullptr || track->muted()) return;
  const auto room = rooms.find(publisher.room);
  if (room == rooms.end()) return;
  for (const auto& other : room->second.members) {
    if (other.sid == publisher.sid) continue;
    const auto session = sessions.find(other.sid);
    if (session == sessions.end() || !session->second->subscriber || !session->second->receives(track_sid)) continue;
    session->second->subscriber->relay(track_sid, frame);
  }
}

void SfuServer::Impl::track_ended(Session& publisher, const std::string& mid) {
  const auto flow = std::find_if(flows.begin(), flows.end(), [&](const auto& entry) {
    return entry.second.publisher_sid == publisher.sid && entry.second.mid == mid;
  });
  if (flow == flows.end()) return;
  // Copied, because drop_flow erases the entry that holds the key.
  const std::string track_sid = flow->first;
  drop_flow(track_sid);
  wanted_tracks.erase(track_sid);
  Member* member = publisher.own_member();
  if (member == nullptr) return;
  std::erase_if(member->tracks, [&](const PublishedTrack& t) { return t.info.sid() == track_sid; });
  fmt::print(stderr, "venlox-testbed-sfu: {} unpublished {}\n", publisher.identity, track_sid);
  if (const auto room = rooms.find(publisher.room); room != rooms.end()) announce(room->second, *member);
}

// Takes a track away from its subscribers and forgets its counters. Only a connection that did
// carry the track is sent a new offer. The flow is erased last because the loop walks its out map.
void SfuServer::Impl::drop_flow(const std::string& track_sid) {
  const auto flow = flows.find(track_sid);
  if (flow == flows.end()) return;
  for (const auto& [subscriber_sid, counted] : flow->second.out) {
    const auto session = sessions.find(subscriber_sid);
    if (session == sessions.end() || !session->second->subscriber) continue;
    if (session->second->subscriber->remove_relay_track(track_sid)) session->second->offer_subscriber();
  }
  flows.erase(flow);
}

void SfuServer::Impl::announce(const RoomRecord& room, const Member& member) {
  livekit::SignalResponse message;
  *message.mutable_update()->add_participants() = participant_info(member, livekit::ParticipantInfo::ACTIVE);
  broadcast(room, message, {});
}

// Dynacast: a publisher is told when nobody receives a track any more (its encodings go
// inactive) and when somebody does again.
void SfuServer::Impl::refresh_dynacast(const RoomRecord& room) {
  // A track is wanted when at least one other member may subscribe and receives it. With two
  // subscribers, the first to disable it changes nothing; when the second does, wanted turns false
  // and one update goes out.
  for (const auto& publisher : room.members) {
    const auto own = sessions.find(publisher.sid);
    if (own == sessions.end()) continue;
    for (const auto& track : publisher.tracks) {
      bool wanted = false;
      for (const auto& member : room.members) {
        if (member.sid == publisher.sid || !member.grant.can_subscribe) continue;
        const auto other = sessions.find(member.sid);
        if (other != sessions.end() && other->second->receives(track.info.sid())) wanted = true;
      }
      // Goes on only for a track with no record or a changed answer, so calling this after each
      // join, leave or setting does not repeat messages.
      const auto known = wanted_tracks.find(track.info.sid());
      if (known != wanted_tracks.end() && known->second == wanted) continue;
      wanted_tracks[track.info.sid()] = wanted;
      // Recorded for audio as well, but only video publishers are told.
      if (track.info.type() != livekit::VIDEO) continue;
      livekit::SignalResponse update;
      auto* quality = update.mutable_subscribed_quality_update();
      quality->set_track_sid(track.info.sid());
      auto* codec = quality->add_subscribed_codecs();
      codec->set_codec(track.info.mime_type().empty() ? std::string("video/vp8") : track.info.mime_type());
      for (const auto layer : {livekit::LOW, livekit::MEDIUM, livekit::HIGH}) {
        auto* q = codec->add_qualities();
        q->set_quality(layer);
        q->set_enabled(wanted);
      }
      own->second->send(update);
    }
  }
}

// A member without a session is passed over. send only queues, so no one can leave the room while
// this walks its members.
void SfuServer::Impl::broadcast(const RoomRecord& room, const livekit::SignalResponse& message,
                                std::string_view except_sid) {
  for (const auto& member : room.members) {
    if (member.sid == except_sid) continue;
    if (auto found = sessions.find(member.sid); found != sessions.end()) found->second->send(message);
  }
}

std::expected<JoinGrant, Refusal> SfuServer::Impl::check_grant(const Request& request) const {
  auto grant = check_join_token(secret, access_token_of(request), std::chrono::system_clock::now());
  if (!grant) return grant;
  // A join that names its room must name the token's.
  if (auto room = request.query_param("room"); room && *room != grant->room) {
    return std::unexpected(Refusal{403, "the token is for another room"});
  }
  return grant;
}

std::expected<JoinGrant, Refusal> SfuServer::Impl::admit(const Request& request) const {
  auto grant = check_grant(request);
  if (!grant) return grant;
  // Tested after the token, so a bad token is told 401 or 403 even while joins are refused.
  if (refuse_joins) return std::unexpected(Refusal{503, "not accepting new participants"});
  return grant;
}

// Puts an admitted participant in its room, creating the room when it is the first, and queues its
// messages in the order the client needs: the join answer, then the subscriber offer.
void SfuServer::Impl::join(const std::shared_ptr<Session>& session, const JoinGrant& grant) {
  auto& room = rooms[grant.room];
  if (room.sid.empty()) {
    room.name = grant.room;
    room.sid = new_sid("RM_");
    room.created_ms = now_ms();
  }
  // One participant per identity: the one that joins again replaces the earlier one.
  if (const Member* earlier = find_member(room, grant.identity)) {
    if (auto found = sessions.find(earlier->sid); found != sessions.end()) {
      // The kick removes the earlier member at once, though its socket stays open until its leave
      // is written, so for a moment both sessions run but only the new one is in the room.
      found->second->kick(livekit::DisconnectReason::DUPLICATE_IDENTITY);
    }
  }
  auto& joined_room = rooms[grant.room];  // the kick may have emptied and dropped the room
  if (joined_room.sid.empty()) {
    joined_room.name = grant.room;
    joined_room.sid = new_sid("RM_");
    joined_room.created_ms = now_ms();
  }
  Member member = member_from_grant(grant, now_ms());
  session->room = grant.room;
  session->identity = grant.identity;
  session->sid = member.sid;
  session->grant = grant;
  joined_room.members.push_back(member);
  sessions[member.sid] = session;
  fmt::print(stderr, "venlox-testbed-sfu: {} joined {}\n", member.identity, joined_room.name);

  livekit::SignalResponse join;
  *join.mutable_join() = join_response(joined_room, member, options.ping);
  session->send(join);
  livekit::SignalResponse update;
  *update.mutable_update()->add_participants() = participant_info(member, livekit::ParticipantInfo::ACTIVE);
  broadcast(joined_room, update, member.sid);
  refresh_dynacast(joined_room);
  session->open_subscriber();
}

// Stamps the packet and serialises it once for everyone, then resolves each recipient to a
// session. recipients leaves out the sender's identity, so a packet does not come back to whoever
// published it.
SfuServer::Impl::Sent SfuServer::Impl::forward(std::string_view room_name, livekit::DataPacket packet,
                                               std::string_view identity, std::string_view sid, bool reliable) {
  Sent sent;
  const auto room = rooms.find(room_name);
  if (room == rooms.end()) return sent;
  stamp_sender(packet, identity, sid, reliable);
  const std::string bytes = packet.SerializeAsString();
  for (const auto& to : recipients(room->second, identity, packet)) {
    const Member* member = find_member(room->second, to);
    const auto session = member == nullptr ? sessions.end() : sessions.find(member->sid);
    if (session == sessions.end()) continue;
    ++sent.recipients;
    if (session->second->deliver(reliable ? kReliable : kLossy, bytes)) ++sent.delivered;
  }
  return sent;
}

// Sends as if from identity, which need not be in the room; its sid is then left empty and
// everyone addressed still gets the packet. When it does name a member, that member is left out as
// the sender.
SfuServer::Impl::Sent SfuServer::Impl::publish_as(std::string_view room_name, std::string_view identity,
                                                  std::string payload, const std::vector<std::string>& destinations,
                                                  bool reliable, std::optional<std::string> topic) {
  livekit::DataPacket packet;
  packet.mutable_user()->set_payload(std::move(payload));
  if (topic) packet.mutable_user()->set_topic(*topic);
  for (const auto& destination : destinations) packet.add_destination_identities(destination);
  std::string sid;
  if (const auto room = rooms.find(room_name); room != rooms.end()) {
    if (const Member* member = find_member(room->second, identity)) sid = member->sid;
  }
  return forward(room_name, std::move(packet), identity, sid, reliable);
}

int SfuServer::Impl::drop_all() {
  std::vector<std::shared_ptr<Session>> all;
  // Copied first, because end erases from sessions and would break the iteration; the copies also
  // keep each session alive during its own end.
  for (const auto& [sid, session] : sessions) all.push_back(session);
  for (const auto& session : all) session->end();
  return static_cast<int>(all.size());
}

namespace {

// A missing or null key gives an empty list, which callers take as no restriction: all rooms, or
// all participants but the sender. A value of another kind gives a 400 response as the error.
std::expected<std::vector<std::string>, Response> text_list(const nlohmann::json& body, std::string_view key) {
  std::vector<std::string> out;
  const auto found = body.find(key);
  if (found == body.end() || found->is_null()) return out;
  if (!found->is_array()) return std::unexpected(bad_request(fmt::format("\"{}\" is a list of texts", key)));
  for (const auto& item : *found) {
    if (!item.is_string()) return std::unexpected(bad_request(fmt::format("\"{}\" is a list of texts", key)));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<std::string, Response> room_of(const nlohmann::json& body) {
  const auto room = body.find("room");
  if (room == body.end() || !room->is_string() || room->get_ref<const std::string&>().empty()) {
    return std::unexpected(bad_request("\"room\" is a non-empty text"));
  }
  return room->get<std::string>();
}

nlohmann::ordered_json member_json(const Member& member) {
  nlohmann::ordered_json attributes = nlohmann::ordered_json::object();
  for (const auto& [key, value] : member.attributes) attributes[key] = value;
  return {{"sid", member.sid},         {"identity", member.identity},         {"name", member.name},
          {"metadata", member.metadata}, {"attributes", std::move(attributes)}, {"joined_at", member.joined_at_ms / 1000},
          {"state", "ACTIVE"}};
}

std::string lower_name(std::string name) {
  // tolower is undefined for negative values other than EOF, so each char goes through unsigned
  // char. AUDIO becomes audio.
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

// Reports, for each published track, what arrived and what went to each member allowed to
// subscribe. A subscriber that has sent no settings shows the defaults, and counts are 0 while no
// media has arrived.
nlohmann::ordered_json SfuServer::Impl::tracks_json() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [name, room] : rooms) {
    for (const auto& publisher : room.members) {
      for (const auto& track : publisher.tracks) {
        nlohmann::ordered_json subscribers = nlohmann::ordered_json::array();
        for (const auto& member : room.members) {
          if (member.sid == publisher.sid || !member.grant.can_subscribe) continue;
          const auto session = sessions.find(member.sid);
          if (session == sessions.end()) continue;
          Session::Wants wants;
          if (const auto found = session->second->wants.find(track.info.sid()); found != session->second->wants.end()) {
            wants = found->second;
          }
          std::uint64_t frames_out = 0, bytes_out = 0;
          if (const auto flow = flows.find(track.info.sid()); flow != flows.end()) {
            if (const auto out = flow->second.out.find(member.sid); out != flow->second.out.end()) {
              frames_out = out->second->frames.load();
              bytes_out = out->second->bytes.load();
            }
          }
          subscribers.push_back({{"identity", member.identity},
                                 {"subscribed", wants.subscribed},
                                 {"disabled", wants.disabled},
                                 {"width", wants.width},
                                 {"height", wants.height},
                                 {"fps", wants.fps},
                                 {"frames_out", frames_out},
                                 {"bytes_out", bytes_out}});
        }
        const auto flow = flows.find(track.info.sid());
        list.push_back({{"room", name},
                        {"publisher", publisher.identity},
                        {"sid", track.info.sid()},
                        {"cid", track.cid},
                        {"name", track.info.name()},
                        {"kind", lower_name(livekit::TrackType_Name(track.info.type()))},
                        {"source", lower_name(livekit::TrackSource_Name(track.info.source()))},
                        {"mime_type", track.info.mime_type()},
                        {"muted", track.info.muted()},
                        {"frames_in", flow == flows.end() ? 0 : flow->second.frames_in},
                        {"bytes_in", flow == flows.end() ? 0 : flow->second.bytes_in},
                        {"subscribers", std::move(subscribers)}});
      }
    }
  }
  return list;
}

namespace {

// delivered is true when at least one recipient's channel took the packet at once: 3 recipients of
// whom 1 was ready gives true, and a packet that was only held gives false.
nlohmann::ordered_json sent_json(int recipients, int delivered) {
  return {{"delivered", delivered > 0}, {"recipients", recipients}};
}

}  // namespace

// The calls the testbed makes, in the shape of the room service's own JSON calls.
Response SfuServer::Impl::admin(const Request& request, const nlohmann::json& body) {
  // Unlike signalling, only the bearer header is read here; an absent one is an empty token and is
  // refused with 401.
  const auto header = request.header("authorization");
  const std::string token = header && header->starts_with("Bearer ") ? std::string(header->substr(7)) : std::string();
  if (auto allowed = check_admin_token(secret, token, std::chrono::system_clock::now()); !allowed) {
    return refusal_response(allowed.error());
  }
  // The cut relies on answer having checked the prefix; substr throws when the path is shorter.
  const std::string_view call = std::string_view(request.path).substr(std::string_view("/twirp/livekit.RoomService/").size());
  if (call == "ListRooms") {
    auto names = text_list(body, "names");
    if (!names) return names.error();
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& [name, room] : rooms) {
      if (!names->empty() && std::find(names->begin(), names->end(), name) == names->end()) continue;
      list.push_back({{"sid", room.sid},
                      {"name", room.name},
                      {"num_participants", room.members.size()},
                      {"creation_time", room.created_ms / 1000}});
    }
    return testbed::json_response(200, {{"rooms", std::move(list)}});
  }
  auto room = room_of(body);
  if (!room) return room.error();
  if (call == "ListParticipants") {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // An unknown room gives an empty list, not a 404.
    if (const auto found = rooms.find(*room); found != rooms.end()) {
      for (const auto& member : found->second.members) list.push_back(member_json(member));
    }
    return testbed::json_response(200, {{"participants", std::move(list)}});
  }
  if (call == "RemoveParticipant") {
    const auto identity = body.find("identity");
    if (identity == body.end() || !identity->is_string()) return bad_request("\"identity\" is a text");
    return remove_participant(*room, identity->get<std::string>(), livekit::PARTICIPANT_REMOVED);
  }
  if (call == "SendData") {
    const auto data = body.find("data");
    if (data == body.end() || !data->is_string()) return bad_request("\"data\" is the payload in base64");
    const auto bytes = api::base64_decode(data->get<std::string>());
    if (!bytes) return bad_request("\"data\" is not base64");
    auto destinations = text_list(body, "destination_identities");
    if (!destinations) return destinations.error();
    const std::string kind = body.value("kind", std::string("RELIABLE"));
    if (kind != "RELIABLE" && kind != "LOSSY") return bad_request("\"kind\" is \"RELIABLE\" or \"LOSSY\"");
    const std::string identity = body.value("identity", std::string(kServiceIdentity));
    std::optional<std::string> topic;
    if (body.contains("topic") && body["topic"].is_string()) topic = body["topic"].get<std::string>();
    const auto sent = publish_as(*room, identity, std::string(bytes->begin(), bytes->end()), *destinations,
                                 kind == "RELIABLE", topic);
    return testbed::json_response(200, sent_json(sent.recipients, sent.delivered));
  }
  return testbed::error_response(404, "not_found");
}

Response SfuServer::Impl::remove_participant(const std::string& room, const std::string& identity,
                                             livekit::DisconnectReason reason) {
  const auto found = rooms.find(room);
  const Member* member = found == rooms.end() ? nullptr : find_member(found->second, identity);
  const auto session = member == nullptr ? sessions.end() : sessions.find(member->sid);
  if (session == sessions.end()) return testbed::error_response(404, "not_found", "no such participant");
  // kick takes the session out of sessions, so a reference is held until it returns.
  const auto keep = session->second;
  keep->kick(reason);
  return testbed::json_response(200, {{"removed", identity}});
}

// The two controls that only read, tracks and rooms, come before the method test and answer to any
// method; the rest need POST.
Response SfuServer::Impl::test_control(const Request& request, const nlohmann::json& body) {
  const std::string_view control = std::string_view(request.path).substr(std::string_view("/_test/sfu/").size());
  if (control == "tracks") return testbed::json_response(200, {{"tracks", tracks_json()}});
  if (control == "rooms") {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& [name, room] : rooms) {
      nlohmann::ordered_json members = nlohmann::ordered_json::array();
      for (const auto& member : room.members) {
        auto entry = member_json(member);
        // Sent but not yet out: a packet waits while the participant's channel still opens.
        const auto session = sessions.find(member.sid);
        entry["data_held"] = session == sessions.end() ? 0 : session->second->held_count();
        members.push_back(std::move(entry));
      }
      list.push_back({{"name", name}, {"sid", room.sid}, {"participants", std::move(members)}});
    }
    return testbed::json_response(200, {{"rooms", std::move(list)}});
  }
  if (request.method != "POST") return testbed::error_response(405, "method_not_allowed");
  if (control == "refuse") {
    const auto refuse = body.find("refuse");
    if (refuse == body.end() || !refuse->is_boolean()) return bad_request("\"refuse\" is true or false");
    refuse_joins = refuse->get<bool>();
    return testbed::json_response(200, {{"refuse", refuse_joins}});
  }
  if (control == "close") return testbed::json_response(200, {{"closed", drop_all()}});
  if (control == "remove") {
    auto room = room_of(body);
    if (!room) return room.error();
    const auto identity = body.find("identity");
    if (identity == body.end() || !identity->is_string()) return bad_request("\"identity\" is a text");
    auto reason = livekit::PARTICIPANT_REMOVED;
    if (const auto named = body.find("reason"); named != body.end()) {
      if (!named->is_string() || !livekit::DisconnectReason_Parse(named->get<std::string>(), &reason)) {
        return bad_request("\"reason\" is a disconnect reason such as \"PARTICIPANT_REMOVED\"");
      }
    }
    return remove_participant(*room, identity->get<std::string>(), reason);
  }
  if (control == "delete-room") {
    auto room = room_of(body);
    if (!room) return room.error();
    const auto found = rooms.find(*room);
    if (found == rooms.end()) return testbed::error_response(404, "not_found", "no such room");
    // The sessions are gathered first, because each kick removes a member and the last one erases
    // the room, leaving found unusable. The erase by name below then does nothing, or removes a
    // room where some member had no session.
    std::vector<std::shared_ptr<Session>> members;
    for (const auto& member : found->second.members) {
      if (auto session = sessions.find(member.sid); session != sessions.end()) members.push_back(session->second);
    }
    for (const auto& session : members) session->kick(livekit::ROOM_DELETED);
    rooms.erase(*room);
    return testbed::json_response(200, {{"deleted", *room}, {"participants", members.size()}});
  }
  if (control == "quality") {
    const auto identity = body.find("identity");
    const auto quality = body.find("quality");
    livekit::ConnectionQuality value = livekit::EXCELLENT;
    if (identity == body.end() || !identity->is_string()) return bad_request("\"identity\" is a text");
    if (quality == body.end() || !quality->is_string() || !livekit::ConnectionQuality_Parse(quality->get<std::string>(), &value)) {
      return bad_request("\"quality\" is \"EXCELLENT\", \"GOOD\", \"POOR\" or \"LOST\"");
    }
    // Kept by identity, so it can be set before the participant joins and still holds when it
    // joins again. The next round of quality_loop sends it.
    qualities[identity->get<std::string>()] = value;
    return testbed::json_response(200, {{"identity", identity->get<std::string>()}, {"quality", quality->get<std::string>()}});
  }
  if (control == "delay") {
    const auto ms = body.find("ms");
    if (ms == body.end() || !ms->is_number_integer() || ms->get<std::int64_t>() < 0 || ms->get<std::int64_t>() > 120000) {
      return bad_request("\"ms\" is a whole number of milliseconds from 0 to 120000");
    }
    int times = -1;
    if (const auto count = body.find("times"); count != body.end() && !count->is_null()) {
      if (!count->is_number_integer() || count->get<std::int64_t>() < 1) return bad_request("\"times\" is a positive whole number");
      // Cut to a million before the conversion, so a huge count cannot overflow int.
      times = static_cast<int>(std::min<std::int64_t>(count->get<std::int64_t>(), 1000000));
    }
    hold_for = std::chrono::milliseconds(ms->get<std::int64_t>());
    // A delay of 0 ends the holding for later requests. 500 ms with times 2 holds the next two;
    // without times the count is -1 and each one is held.
    holds_left = hold_for.count() == 0 ? 0 : times;
    return testbed::json_response(200, {{"ms", hold_for.count()}, {"times", holds_left}});
  }
  if (control == "send") {
    auto room = room_of(body);
    if (!room) return room.error();
    const auto payload = body.find("payload");
    if (payload == body.end()) return bad_request("\"payload\" is missing");
    auto destinations = text_list(body, "destination_identities");
    if (!destinations) return destinations.error();
    const auto identity = body.find("identity");
    if (identity != body.end() && !identity->is_string()) return bad_request("\"identity\" is a text");
    const bool reliable = body.value("reliable", true);
    // A text is sent as it is; any other JSON value as its compact form.
    std::string bytes = payload->is_string() ? payload->get<std::string>() : payload->dump();
    const auto sent = publish_as(*room, identity == body.end() ? std::string(kServiceIdentity) : identity->get<std::string>(),
                                 std::move(bytes), *destinations, reliable, std::nullopt);
    return testbed::json_response(200, sent_json(sent.recipients, sent.delivered));
  }
  return testbed::error_response(404, "not_found");
}

// Plain HTTP requests only: serve has taken WebSocket upgrades aside, so /rtc arriving here lacks
// the upgrade and is a 400.
Response SfuServer::Impl::answer(const Request& request) {
  if (request.path == "/rtc/validate") {
    auto grant = check_grant(request);
    if (!grant) return refusal_response(grant.error());
    Response ok;
    ok.content_type = "text/plain";
    ok.body = "success";
    return ok;
  }
  if (request.path == "/rtc") return bad_request("/rtc is a WebSocket");
  const bool admin_call = request.path.starts_with("/twirp/livekit.RoomService/");
  const bool control = request.path.starts_with("/_test/sfu/");
  if (!admin_call && !control) return testbed::error_response(404, "not_found");
  // An empty body stands for an empty object, so calls without arguments may omit it.
  nlohmann::json body = nlohmann::json::object();
  if (!request.body.empty()) {
    // Parsed without exceptions: broken JSON yields a value that is not an object, so it meets the
    // same 400 as a list or a number.
    body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return bad_request("the body is a JSON object");
  }
  if (admin_call) {
    if (request.method != "POST") return testbed::error_response(405, "method_not_allowed");
    return admin(request, body);
  }
  return test_control(request, body);
}


// Serves one connection: any number of requests in turn, until an error, a response that closes,
// or an upgrade, which hands the stream to a Session for the rest of its life. self keeps Impl
// alive throughout.
asio::awaitable<void> SfuServer::Impl::serve(testbed::TlsStream& stream, testbed::TrackedConnection& tracked) {
  auto self = shared_from_this();
  auto& tcp_layer = beast::get_lowest_layer(stream);
  // Outside the loop since a read may take in the start of the next request, which must not be
  // lost; the parser is new for each.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBodyBytes);
    tcp_layer.expires_after(std::chrono::seconds(120));
    auto [read_error, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (read_error) co_return;
    auto wire = parser.release();
    Request request = testbed::request_from_header(wire.base(), testbed::Transport::https);
    request.body = wire.body();
    if (websocket::is_upgrade(wire)) {
      // Decided before the upgrade is accepted, while a refusal can still be an ordinary HTTP
      // response with its status.
      std::expected<JoinGrant, Refusal> grant =
          request.path == "/rtc" ? admit(request) : std::unexpected(Refusal{404, "not found"});
      if (!grant) {
        const Response refusal = grant.error().status == 404   ? testbed::error_response(404, "not_found")
                                 : grant.error().status == 503 ? testbed::error_response(503, "unavailable", grant.error().reason)
                                                               : refusal_response(grant.error());
        auto out = testbed::to_wire_response(refusal, wire.version(), false);
        co_await http::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      // The WebSocket stream has timeouts of its own, set below; the TCP deadline of 120 seconds
      // would otherwise cut a session off.
      tcp_layer.expires_never();
      auto session = std::make_shared<Session>(self, Ws(std::move(stream)));
      // stream has been moved from, so the tracker must be pointed at the socket where it now
      // lives, and this branch must end the coroutine.
      tracked.follow(beast::get_lowest_layer(session->ws).socket());
      session->ws.read_message_max(kMaxSignalBytes);
      session->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
      auto [accept_error] = co_await session->ws.async_accept(wire, asio::as_tuple(asio::use_awaitable));
      if (accept_error || stopped) co_return;
      // The hold comes after the accept, so the client has an open WebSocket and waits for its
      // join answer.
      auto holding = held_back();
      co_await std::move(holding);
      // stop may have run during the hold; joining then would add a session after drop_all had
      // ended the others.
      if (stopped) co_return;
      join(session, *grant);
      co_await session->run();
      co_return;
    }
    if (request.path == "/rtc/validate") {
      auto holding = held_back();
      co_await std::move(holding);
    }
    const Response response = answer(request);
    auto out = testbed::to_wire_response(response, wire.version(), wire.keep_alive());
    tcp_layer.expires_after(std::chrono::seconds(60));
    auto [write_error, written] = co_await http::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
    if (write_error || !out.keep_alive()) co_return;
  }
}

// Prepares everything that can fail before the first co_spawn, so an error leaves none of these
// coroutines running. The state directory and port are read from options before it is moved into
// Impl.
std::expected<std::unique_ptr<SfuServer>, std::string> SfuServer::start(asio::io_context& io, SfuOptions options) {
  auto identity = testbed::prepare_stand_in(options.state_dir);
  if (!identity) return std::unexpected(identity.error());
  auto secret = testbed::livekit_secret(options.state_dir);
  if (!secret) return std::unexpected(secret.error());
  const testbed::KeptPortFile kept{
      .name = testbed::kRoomServerFile, .keeper = "the room server", .keep = testbed::keep_room_server};
  auto listener = testbed::open_side_port(io, options.state_dir, std::move(*identity), options.port, kept);
  if (!listener) return std::unexpected(listener.error());
  auto rtc = start_rtc_factory();
  if (!rtc) return std::unexpected(rtc.error());
  auto impl = std::make_shared<Impl>(io, std::move(options), std::move(*listener));
  impl->secret = std::move(*secret);
  impl->rtc = std::move(*rtc);
  auto serve = [impl](testbed::TlsStream& stream, testbed::TrackedConnection& tracked) {
    return impl->serve(stream, tracked);
  };
  asio::co_spawn(io, testbed::accept_tls_connections(impl->listener->acceptor, impl->listener->tls,
                                                     impl->listener->connections, std::move(serve)),
                 asio::detached);
  asio::co_spawn(io, impl->quality_loop(), asio::detached);
  return std::unique_ptr<SfuServer>(new SfuServer(std::move(impl)));
}

// Waits when a test has asked for a delay. The count goes down before the wait, so two requests
// arriving together use up two holds. With 2 left, the first call makes it 1 and waits; the second
// makes it 0, copies the delay, clears it and waits; a third returns at once. A count of -1 is
// never lowered.
asio::awaitable<void> SfuServer::Impl::held_back() {
  if (hold_for.count() <= 0 || holds_left == 0) co_return;
  if (holds_left > 0 && --holds_left == 0) {
    const auto wait = hold_for;
    hold_for = std::chrono::milliseconds(0);
    asio::steady_timer pause(io, wait);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  asio::steady_timer pause(io, hold_for);
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
}

namespace {

// The score a client shows beside a quality (0 to 5).
float quality_score(livekit::ConnectionQuality quality) {
  switch (quality) {
    case livekit::EXCELLENT: return 5.0F;
    case livekit::GOOD: return 3.5F;
    case livekit::POOR: return 2.0F;
    default: return 0.0F;
  }
}

}  // namespace

// Every two seconds each participant hears the quality of everyone in its room.
asio::awaitable<void> SfuServer::Impl::quality_loop() {
  auto self = shared_from_this();
  asio::steady_timer timer(io);
  while (!stopped) {
    timer.expires_after(std::chrono::seconds(2));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // stop does not cancel the timer, so the loop ends up to two seconds after it.
    if (stopped) break;
    // No wait happens inside this loop, so rooms cannot change under it. Each room gets one
    // message listing all its members, and each member hears of itself too.
    for (const auto& [name, room] : rooms) {
      livekit::SignalResponse message;
      auto* update = message.mutable_connection_quality();
      for (const auto& member : room.members) {
        const auto set = qualities.find(member.identity);
        const auto quality = set == qualities.end() ? livekit::EXCELLENT : set->second;
        auto* info = update->add_updates();
        info->set_participant_sid(member.sid);
        info->set_quality(quality);
        info->set_score(quality_score(quality));
      }
      broadcast(room, message, {});
    }
  }
}

SfuServer::SfuServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

SfuServer::~SfuServer() {
  // Peer connections close while the WebRTC threads still run; then the threads stop, so
  // that nothing they finish later is posted to an io_context that may be going away.
  for (auto& [sid, session] : impl_->sessions) {
    if (session->subscriber) session->subscriber->close();
    if (session->publisher) session->publisher->close();
  }
  // open_link tests this pointer, so a session still handling a request afterwards ends instead of
  // opening a connection.
  impl_->rtc.reset();
}

std::uint16_t SfuServer::port() const { return impl_->listener->port; }

nlohmann::ordered_json SfuServer::startup_record() const { return testbed::room_server_json(port()); }

// The work is posted, so this returns before it is done. stopped comes first so that a join
// waiting in serve does not follow drop_all. impl is captured by shared_ptr, so the handler can
// run even after this object is gone.
void SfuServer::stop() {
  asio::post(impl_->io, [impl = impl_] {
    impl->stopped = true;
    impl->drop_all();
    impl->listener->close();
  });
}

}  // namespace venlox::sfu
