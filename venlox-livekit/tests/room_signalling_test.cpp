// The room client against a scripted signalling server: join answer, participant updates,
// attributes, pings and the end of the stream. No peer connection is opened here.
#include "venlox/livekit/room.hpp"

#include <atomic>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include "fake_signal_server.hpp"
#include "livekit_models.pb.h"
#include "livekit_rtc.pb.h"
#include "run_async.hpp"

namespace venlox::livekit {
namespace {

namespace asio = boost::asio;
namespace pb = ::livekit;
using testing::FakeSignalServer;
using testing::run_async;
using testing::Ws;

// Marks the stream binary before writing, because the client's socket skips text frames. The
// serialized string is a temporary, which is enough here: the write blocks, so the string lives
// until the whole message has gone out.
void send(Ws& ws, const pb::SignalResponse& message) {
  ws.binary(true);
  ws.write(asio::buffer(message.SerializeAsString()));
}

// The next request; none when the client went away.
std::optional<pb::SignalRequest> receive(Ws& ws) {
  // A fresh buffer for each call, so one read fills it with exactly one websocket message and
  // nothing carries over to the next request.
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  ws.read(buffer, ec);
  // The error code overload keeps a closed or broken connection from throwing in the server's
  // handler. The scripts loop on this result, so a failed read is what ends them.
  if (ec) return std::nullopt;
  pb::SignalRequest request;
  // Bytes that do not parse give the same empty result as a closed connection, so a script also
  // stops at a malformed request.
  if (!request.ParseFromString(boost::beast::buffers_to_string(buffer.data()))) return std::nullopt;
  return request;
}

// Builds the participant record that both the join answer and the updates carry. The display name
// is derived from the identity, "d-bob" giving "name of d-bob", which the join test checks. The
// state defaults to ACTIVE; passing DISCONNECTED turns the same record into a departure.
pb::ParticipantInfo info(std::string sid, std::string identity, std::map<std::string, std::string> attributes,
                         pb::ParticipantInfo::State state = pb::ParticipantInfo::ACTIVE) {
  pb::ParticipantInfo p;
  p.set_sid(std::move(sid));
  p.set_identity(identity);
  p.set_name("name of " + identity);
  p.set_state(state);
  for (const auto& [k, v] : attributes) (*p.mutable_attributes())[k] = v;
  return p;
}

// The starting point of every room test that gets as far as joining: room g1, the local d-alice
// with active=1, d-bob with active=0, and d-gone, who is already disconnected and must not show up
// among the remote participants. Intervals are in seconds; the tests that do not exercise pings
// pass 0 for both.
pb::SignalResponse join_answer(int ping_interval, int ping_timeout) {
  pb::SignalResponse message;
  auto* join = message.mutable_join();
  join->mutable_room()->set_name("g1");
  *join->mutable_participant() = info("PA", "d-alice", {{"active", "1"}});
  *join->add_other_participants() = info("PB", "d-bob", {{"active", "0"}});
  *join->add_other_participants() = info("PX", "d-gone", {}, pb::ParticipantInfo::DISCONNECTED);
  join->set_ping_interval(ping_interval);
  join->set_ping_timeout(ping_timeout);
  return message;
}

// Wraps one participant in an update message. The record states the participant's whole current
// state, so the client has to compare it with what it knows to decide which events to raise.
pb::SignalResponse update_of(const pb::ParticipantInfo& p) {
  pb::SignalResponse message;
  *message.mutable_update()->add_participants() = p;
  return message;
}

// Flattens an event to one line so that a test can compare a whole sequence as a list of strings.
// The "local " prefix appears for attribute and quality events alone, the two kinds these tests
// expect for the client's own participant.
std::string kind_text(const RoomEvent& e) {
  switch (e.kind) {
    case RoomEvent::Kind::participant_joined: return "joined " + e.participant.identity;
    case RoomEvent::Kind::participant_left: return "left " + e.participant.identity;
    case RoomEvent::Kind::attributes_changed:
      return std::string(e.local ? "local " : "") + "attributes " + e.participant.identity;
    case RoomEvent::Kind::data: return "data";
    case RoomEvent::Kind::track_published: return "published " + e.participant.identity + " " + e.track.sid;
    case RoomEvent::Kind::track_unpublished: return "unpublished " + e.participant.identity + " " + e.track.sid;
    case RoomEvent::Kind::track_muted: return "muted " + e.participant.identity + " " + e.track.sid;
    case RoomEvent::Kind::track_unmuted: return "unmuted " + e.participant.identity + " " + e.track.sid;
    case RoomEvent::Kind::connection_quality:
      return std::string(e.local ? "local " : "") + "quality " + e.participant.identity + " " +
             std::string(connection_quality_name(e.quality));
    case RoomEvent::Kind::track_subscribed: return "subscribed " + e.participant.identity + " " + e.track.sid;
    case RoomEvent::Kind::track_unsubscribed: return "unsubscribed " + e.participant.identity + " " + e.track.sid;
    case RoomEvent::Kind::frame_cryptor_state:
      return "cryptor " + e.participant.identity + " " + e.track.sid + " " + std::string(cryptor_state_name(e.cryptor));
  }
  // Reached when the kind matches no case above, so an unexpected value shows up as "?" in the
  // compared list.
  return "?";
}

// Joins the pairs in key order, which std::map guarantees, so the text can be compared literally.
// An empty value stays visible: active cleared and typing set to 1 give "active=;typing=1;".
std::string attributes_text(const std::map<std::string, std::string>& attributes) {
  std::string out;
  for (const auto& [k, v] : attributes) out += k + "=" + v + ";";
  return out;
}

// Bounds the waits at five seconds, so that a client left without an answer fails its test instead
// of holding up the run.
RoomOptions fast_options() {
  RoomOptions options;
  options.signal.timeout = std::chrono::seconds(5);
  options.answer_timeout = std::chrono::seconds(5);
  return options;
}

// Follows one session from join to leave. The client's first attribute change triggers the
// scripted updates about others, the second checks that set_attributes replaces the whole set, and
// a pause in between the second change and the leave lets pings run.
TEST(RoomSignalling, JoinUpdatesAttributesAndLeave) {
  // These are declared before the server whose handler refers to them, so they are destroyed after
  // it. The counters are atomic because the handler and the test body run on different threads.
  std::atomic<int> pings = 0;
  std::atomic<bool> left = false;
  std::vector<std::string> metadata_seen;  // server thread until the client left
  FakeSignalServer server(101, [&](Ws& ws, const std::string&) {
    // Ping every second with a ten second timeout: short enough for a ping to fall within the
    // pause below, long enough that a slow machine does not time the room out.
    send(ws, join_answer(1, 10));
    // The server's own copy of d-alice's attributes, starting from what the join answer said. Each
    // change is merged into it and the merged result is sent back.
    std::map<std::string, std::string> self_attributes{{"active", "1"}};
    bool announced = false;
    while (auto request = receive(ws)) {
      if (request->has_ping_req()) {
        ++pings;
        pb::SignalResponse pong;
        // Echoes the timestamp of the ping being answered, so the pong refers to that ping.
        pong.mutable_pong_resp()->set_last_ping_timestamp(request->ping_req().timestamp());
        send(ws, pong);
      } else if (request->has_update_metadata()) {
        // Copied into an ordered map because a protobuf map has no defined iteration order, and
        // the text recorded next is compared literally.
        std::map<std::string, std::string> sent(request->update_metadata().attributes().begin(),
                                                request->update_metadata().attributes().end());
        metadata_seen.push_back(attributes_text(sent));
        for (const auto& [k, v] : sent) {
          // An empty value deletes the key, which is how a change can remove an attribute. The
          // second request, "active=;typing=1;", thus turns {active=0} into {typing=1}.
          if (v.empty()) self_attributes.erase(k); else self_attributes[k] = v;
        }
        send(ws, update_of(info("PA", "d-alice", self_attributes)));
        // The updates about others are sent after the first change only; without the flag the
        // second change would replay them and add a second round of events.
        if (!announced) {
          announced = true;
          send(ws, update_of(info("PC", "d-carol", {})));
          send(ws, update_of(info("PB", "d-bob", {{"active", "1"}})));
          send(ws, update_of(info("PB", "d-bob", {{"active", "1"}})));  // no change: no event
          send(ws, update_of(info("PB", "d-bob", {}, pb::ParticipantInfo::DISCONNECTED)));
          // A departure of someone the client was not told about before must raise no event, so
          // this identity is absent from the expected list.
          send(ws, update_of(info("PZ", "d-never-seen", {}, pb::ParticipantInfo::DISCONNECTED)));
        }
      } else if (request->has_leave()) {
        left = true;
        ws.close(boost::beast::websocket::close_code::normal);
        return;
      }
    }
  });

  // What the coroutine observed, copied out as plain values so that the expectations can run on
  // the test's thread once the room is gone.
  struct Seen {
    std::string room;
    std::string local;
    std::vector<std::string> remotes;
    std::string first_set;
    std::string second_set;
    std::string local_after;
    std::vector<std::string> events;
    std::vector<std::string> remotes_after;
    bool ended = false;
  };
  auto seen = run_async<Seen>([&](asio::any_io_executor ex) -> asio::awaitable<Seen> {
    Seen out;
    auto connecting = Room::connect(ex, server.url(), "the token", fast_options());
    auto connected = co_await std::move(connecting);
    if (!connected) {
      // A failed connect is carried out in the room field, so the comparison with "g1" fails and
      // prints the reason.
      out.room = "connect failed: " + connected.error().text;
      co_return out;
    }
    auto room = *connected;
    out.room = room->room_name();
    out.local = room->local_participant().identity + " " + attributes_text(room->local_participant().attributes);
    for (const auto& p : room->remote_participants()) out.remotes.push_back(p.identity + " " + p.name);
    std::map<std::string, std::string> inactive{{"active", "0"}};
    auto first = room->set_attributes(inactive);
    auto first_result = co_await std::move(first);
    out.first_set = first_result ? "ok" : first_result.error().text;
    // The first change leads to exactly four events: the local attribute change, carol joining,
    // bob's attributes and bob leaving. The repeated bob update and the unknown departure add
    // none. Reading one more here would wait for an event that comes only after the second change.
    for (int i = 0; i < 4; ++i) {
      auto next = room->next_event();
      auto event = co_await std::move(next);
      if (!event) break;
      out.events.push_back(kind_text(*event));
    }
    // Names typing but not active. The client has to send active with an empty value to get it
    // removed, since the server merges what it receives.
    std::map<std::string, std::string> replaced{{"typing", "1"}};
    auto second = room->set_attributes(replaced);
    auto second_result = co_await std::move(second);
    out.second_set = second_result ? "ok" : second_result.error().text;
    // Read straight after the change completes, without taking an event first: the room's own view
    // must already show the new set.
    out.local_after = attributes_text(room->local_participant().attributes);
    for (const auto& p : room->remote_participants()) out.remotes_after.push_back(p.identity);
    // Wait past one ping interval so a ping goes out and its answer keeps the room alive.
    asio::steady_timer pause(ex, std::chrono::milliseconds(2500));
    co_await pause.async_wait(asio::use_awaitable);
    auto leaving = room->leave();
    co_await std::move(leaving);
    // Drains what was queued before the leave. The event for the second attribute change is still
    // unread at this point and must be delivered as the fifth one before the stream reports its
    // end.
    for (;;) {
      auto next = room->next_event();
      auto event = co_await std::move(next);
      if (!event) break;
      out.events.push_back(kind_text(*event));
    }
    out.ended = true;
    co_return out;
  });

  // The space in "the token" must arrive percent-encoded in the query.
  EXPECT_EQ(server.last_target(), "/rtc?access_token=the%20token");
  EXPECT_EQ(seen.room, "g1");
  EXPECT_EQ(seen.local, "d-alice active=1;");
  EXPECT_EQ(seen.remotes, (std::vector<std::string>{"d-bob name of d-bob"}));
  EXPECT_EQ(seen.first_set, "ok");
  EXPECT_EQ(seen.events, (std::vector<std::string>{"local attributes d-alice", "joined d-carol", "attributes d-bob", "left d-bob",
                                                   "local attributes d-alice"}));
  EXPECT_EQ(seen.second_set, "ok");
  EXPECT_EQ(seen.local_after, "typing=1;");
  EXPECT_EQ(seen.remotes_after, (std::vector<std::string>{"d-carol"}));
  EXPECT_TRUE(seen.ended);
  EXPECT_TRUE(left);
  EXPECT_GE(pings.load(), 1);
  // The second change cleared the attribute it no longer names.
  EXPECT_EQ(metadata_seen, (std::vector<std::string>{"active=0;", "active=;typing=1;"}));
}

// Builds a track record; the MIME type follows from the track type, so an audio track reads
// "audio/opus" and any other "video/vp8".
pb::TrackInfo track_info(std::string sid, pb::TrackType type, pb::TrackSource source, bool muted) {
  pb::TrackInfo t;
  t.set_sid(std::move(sid));
  t.set_type(type);
  t.set_source(source);
  t.set_muted(muted);
  t.set_mime_type(type == pb::AUDIO ? "audio/opus" : "video/vp8");
  return t;
}

// Feeds successive states of the same participant and checks the events the client derives from
// the differences, then the quality reports and the reason given in the server's leave.
TEST(RoomSignalling, TrackUpdatesQualitiesAndTheLeaveReason) {
  FakeSignalServer server(101, [&](Ws& ws, const std::string&) {
    send(ws, join_answer(0, 0));
    auto bob = info("PB", "d-bob", {{"active", "0"}});
    const auto mic = track_info("TR_mic", pb::AUDIO, pb::MICROPHONE, false);
    // Already muted when published, so it must give two events, published and then muted. The
    // microphone is unmuted and gives just the first.
    const auto cam = track_info("TR_cam", pb::VIDEO, pb::CAMERA, true);
    *bob.add_tracks() = mic;
    *bob.add_tracks() = cam;
    send(ws, update_of(bob));
    send(ws, update_of(bob));  // nothing new: no events
    // Both mute flags flip in a single update, and the events are expected in track order: the
    // microphone muted, then the camera unmuted.
    bob.mutable_tracks(0)->set_muted(true);
    bob.mutable_tracks(1)->set_muted(false);
    send(ws, update_of(bob));
    // Drops the camera, the second of the two tracks. There is no explicit removal message: the
    // client must conclude the unpublishing from the track's absence.
    bob.mutable_tracks()->RemoveLast();
    send(ws, update_of(bob));
    auto carol = info("PC", "d-carol", {});
    *carol.add_tracks() = track_info("TR_screen", pb::VIDEO, pb::SCREEN_SHARE, false);
    send(ws, update_of(carol));
    pb::SignalResponse quality;
    auto* bob_quality = quality.mutable_connection_quality()->add_updates();
    bob_quality->set_participant_sid("PB");
    bob_quality->set_quality(pb::POOR);
    auto* own = quality.mutable_connection_quality()->add_updates();
    own->set_participant_sid("PA");
    own->set_quality(pb::EXCELLENT);
    // A quality report for a sid the client does not know must be passed over without an event.
    quality.mutable_connection_quality()->add_updates()->set_participant_sid("P-unknown");
    send(ws, quality);
    pb::SignalResponse leave;
    leave.mutable_leave()->set_reason(pb::ROOM_DELETED);
    send(ws, leave);
    // Keeps the connection open until the client goes away, so the end it sees comes from the
    // leave message and not from a dropped socket.
    while (receive(ws)) {
    }
  });
  struct Seen {
    std::vector<std::string> events;
    DisconnectReason reason = DisconnectReason::UnknownReason;
    std::string end_text;
    std::vector<TrackPublication> bob_tracks;
  };
  auto seen = run_async<Seen>([&](asio::any_io_executor ex) -> asio::awaitable<Seen> {
    Seen out;
    auto connecting = Room::connect(ex, server.url(), "the token", fast_options());
    auto connected = co_await std::move(connecting);
    if (!connected) co_return out;
    auto room = *connected;
    for (;;) {
      auto next = room->next_event();
      auto event = co_await std::move(next);
      if (!event) break;
      out.events.push_back(kind_text(*event));
      // Takes bob's tracks at the moment the removal is reported. The camera must already be gone
      // from the room's list, leaving the microphone with its later muted state.
      if (event->kind == RoomEvent::Kind::track_unpublished) {
        for (const auto& p : room->remote_participants()) {
          if (p.identity == "d-bob") out.bob_tracks = p.tracks;
        }
      }
    }
    out.reason = room->disconnect_reason();
    out.end_text = room->end_reason();
    co_return out;
  });
  EXPECT_EQ(seen.events, (std::vector<std::string>{
                             "published d-bob TR_mic", "published d-bob TR_cam", "muted d-bob TR_cam",
                             "muted d-bob TR_mic", "unmuted d-bob TR_cam", "unpublished d-bob TR_cam",
                             "joined d-carol", "published d-carol TR_screen", "quality d-bob Poor",
                             "local quality d-alice Excellent"}));
  ASSERT_EQ(seen.bob_tracks.size(), 1u);
  EXPECT_EQ(seen.bob_tracks[0], (TrackPublication{"TR_mic", "", TrackKind::audio, TrackSource::microphone, true, "audio/opus"}));
  EXPECT_EQ(seen.reason, DisconnectReason::RoomDeleted);
  EXPECT_NE(seen.end_text.find("RoomDeleted"), std::string::npos) << seen.end_text;
}

// A connection the server resets while the client sends is a lost signalling connection,
// whether a send or the reader comes upon the reset first: the sends go on until one fails,
// the reset's usual first witness.
TEST(RoomSignalling, AConnectionResetWhileSendingIsALostConnection) {
  FakeSignalServer server(101, [&](Ws& ws, const std::string&) {
    send(ws, join_answer(0, 0));
    // Waits for one request, which proves that the client has joined and entered its sending loop
    // before the connection is cut.
    if (!receive(ws)) return;  // the client is sending now
    // Closed with requests unread and no lingering: the client gets a reset.
    ws.next_layer().set_option(asio::socket_base::linger(true, 0));
    boost::system::error_code ignored;
    ws.next_layer().close(ignored);
  });
  struct Seen {
    bool ended = false;
    DisconnectReason reason = DisconnectReason::UnknownReason;
    std::string text;
  };
  auto seen = run_async<Seen>([&](asio::any_io_executor ex) -> asio::awaitable<Seen> {
    Seen out;
    auto connecting = Room::connect(ex, server.url(), "t", fast_options());
    auto connected = co_await std::move(connecting);
    if (!connected) co_return out;
    auto room = *connected;
    // Stops the loop after twenty seconds if no send ever fails; otherwise a client that missed
    // the reset would keep the test running forever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto asking = room->set_subscribed("TR_any", true);
      if (auto asked = co_await std::move(asking); !asked) break;
    }
    // Discards any remaining events until the stream ends. The reason is read after that, when the
    // room has settled on why it ended.
    for (;;) {
      auto next = room->next_event();
      if (auto event = co_await std::move(next); !event) break;
    }
    out.ended = true;
    out.reason = room->disconnect_reason();
    out.text = room->end_reason();
    co_return out;
  });
  EXPECT_TRUE(seen.ended);
  // Compares the names instead of the enumerators, so a mismatch prints readable text along with
  // the room's own end text.
  EXPECT_EQ(disconnect_reason_name(seen.reason), disconnect_reason_name(DisconnectReason::SignalClose)) << seen.text;
}

// The server counts pings but sends no pong. With a one second interval and a two second timeout
// the client must give up by itself, and the waiting next_event must then complete without an
// event.
TEST(RoomSignalling, UnansweredPingsEndTheStream) {
  std::atomic<int> pings = 0;
  FakeSignalServer server(101, [&](Ws& ws, const std::string&) {
    send(ws, join_answer(1, 2));
    while (auto request = receive(ws)) {
      if (request->has_ping_req()) ++pings;
    }
  });
  auto ended = run_async<bool>([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
    auto connecting = Room::connect(ex, server.url(), "t", fast_options());
    auto connected = co_await std::move(connecting);
    if (!connected) co_return false;
    auto next = (*connected)->next_event();
    auto event = co_await std::move(next);
    // A failed connect returns false above, so true can only mean that a joined room's stream
    // ended.
    co_return !event.has_value();
  });
  EXPECT_TRUE(ended);
  EXPECT_GE(pings.load(), 1);
}

TEST(RoomSignalling, RefusedAttributeChangeIsAnError) {
  FakeSignalServer server(101, [&](Ws& ws, const std::string&) {
    send(ws, join_answer(0, 0));
    while (auto request = receive(ws)) {
      if (!request->has_update_metadata()) continue;
      pb::SignalResponse refusal;
      // The refusal carries the id of the request it answers, which lets the client tie it to the
      // pending set_attributes call.
      refusal.mutable_request_response()->set_request_id(request->update_metadata().request_id());
      refusal.mutable_request_response()->set_reason(pb::RequestResponse::NOT_ALLOWED);
      refusal.mutable_request_response()->set_message("no canUpdateOwnMetadata grant");
      send(ws, refusal);
    }
  });
  auto text = run_async<std::string>([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    auto connecting = Room::connect(ex, server.url(), "t", fast_options());
    auto connected = co_await std::move(connecting);
    if (!connected) co_return "connect failed";
    std::map<std::string, std::string> wanted{{"active", "0"}};
    auto setting = (*connected)->set_attributes(wanted);
    auto set = co_await std::move(setting);
    // The server sent no update, so the local attributes must still be those of the join answer,
    // active=1, and not the refused active=0.
    auto local = attributes_text((*connected)->local_participant().attributes);
    co_return (set ? std::string("ok") : set.error().text) + " | " + local;
  });
  EXPECT_EQ(text, "attributes refused: no canUpdateOwnMetadata grant | active=1;");
}

// A task waiting for the next event is aborted by cancelling it; the wait must end at once and
// the room stay usable.
TEST(RoomSignalling, CancelledWaitForAnEventEnds) {
  FakeSignalServer server(101, [&](Ws& ws, const std::string&) {
    send(ws, join_answer(0, 0));
    while (auto request = receive(ws)) {
      if (request->has_leave()) return;
    }
  });
  auto outcome = run_async<std::string>([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto connecting = Room::connect(ex, server.url(), "t", fast_options());
    auto connected = co_await std::move(connecting);
    if (!connected) co_return "connect failed";
    auto room = *connected;
    asio::steady_timer limit(ex, std::chrono::milliseconds(200));
    auto next = room->next_event();
    auto wait = limit.async_wait(asio::use_awaitable);
    // The operator finishes with the first side to succeed, cancels the other and still waits for
    // it to complete. A next_event that ignored cancellation would therefore hang here, even
    // though the timer had fired.
    auto either = std::move(next) || std::move(wait);
    auto first = co_await std::move(either);
    // The index follows the operand order: 0 is the event, 1 the timer. The server sends nothing
    // after the join answer, so the timer has to win.
    std::string out = first.index() == 1 ? "timer won" : "event came";
    auto leaving = room->leave();
    co_await std::move(leaving);
    // Asking again after the cancelled wait shows that the room still answers: having left, it
    // must report the end at once instead of waiting.
    auto after = room->next_event();
    auto ended = co_await std::move(after);
    co_return out + (ended ? " | event after leave" : " | ended after leave");
  });
  EXPECT_EQ(outcome, "timer won | ended after leave");
}

// Each script breaks the join in a different way, and connect must return an error of the
// signalling kind instead of a room.
TEST(RoomSignalling, JoinFailuresAreReported) {
  struct Case {
    const char* name;
    std::function<void(Ws&)> script;
    LivekitError::Kind kind;
  };
  const Case cases[] = {
      {"closes at once", [](Ws& ws) { ws.close(boost::beast::websocket::close_code::normal); }, LivekitError::Kind::signalling},
      {"answers with a leave",
       [](Ws& ws) {
         pb::SignalResponse leave;
         leave.mutable_leave()->set_reason(pb::JOIN_FAILURE);
         send(ws, leave);
         // Waits for the client to react or go away before the script returns, so the message is
         // not overtaken by the server closing the connection.
         receive(ws);
       },
       LivekitError::Kind::signalling},
      {"sends garbage",
       [](Ws& ws) {
         ws.write(asio::buffer(std::string("\xff\xff\xff", 3)));
         receive(ws);
       },
       LivekitError::Kind::signalling},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSignalServer server(101, [&](Ws& ws, const std::string&) { c.script(ws); });
    auto kind = run_async<std::optional<LivekitError::Kind>>(
        [&](asio::any_io_executor ex) -> asio::awaitable<std::optional<LivekitError::Kind>> {
          auto connecting = Room::connect(ex, server.url(), "t", fast_options());
          auto connected = co_await std::move(connecting);
          // An unexpected success becomes an empty optional, which equals none of the expected
          // kinds and so fails the comparison.
          if (connected) co_return std::nullopt;
          co_return connected.error().kind;
        });
    EXPECT_EQ(kind, c.kind);
  }
}

}  // namespace
}  // namespace venlox::livekit
