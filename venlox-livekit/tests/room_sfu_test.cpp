// Rooms through the testbed's room server: real signalling over TLS, real peer connections on
// loopback, data both ways with the server stamping the sender.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "media_signals.hpp"
#include "run_async.hpp"
#include "sfu_process.hpp"
#include "testbed_fixture.hpp"
#include "venlox/core/files.hpp"
#include "venlox/livekit/room.hpp"

namespace venlox::livekit {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using testing::run_async;
using testing::SfuProcess;

using RoomPtr = std::shared_ptr<Room>;

// Returned by value, so a test can change its own copy (a key provider, dynacast, another TLS
// setup) without touching the others. No key provider is set here: media is sealed only where a
// test adds one.
RoomOptions options_for(const SfuProcess& sfu) {
  RoomOptions o;
  o.signal = sfu.signal_options();
  o.loopback_only = true;
  o.answer_timeout = std::chrono::seconds(20);
  return o;
}

// One server serves a whole suite, so tests must keep apart by room name. LeavingTest derives from
// this class and is a suite of its own, so the set-up and tear-down below run again for it, on the
// same static pointer.
class RoomThroughSfu : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sfu_ = new SfuProcess(); }
  // The pointer is cleared because the derived suite shares it: between the suites it must not
  // point at the deleted server.
  static void TearDownTestSuite() {
    delete sfu_;
    sfu_ = nullptr;
  }

  static RoomOptions options() { return options_for(*sfu_); }

  // Joins and hands back the room, or throws with the identity and the reason, so a test need not
  // check each join. The default options are built anew at each call. The default kind of token
  // may join and exchange data but not publish tracks; tests that publish with success pass
  // "voice".
  static asio::awaitable<RoomPtr> join(asio::any_io_executor ex, std::string room, std::string identity,
                                       std::string kind = "realtime", RoomOptions how = options()) {
    auto connecting = Room::connect(ex, sfu_->url(), sfu_->token(room, identity, kind), std::move(how));
    // An awaitable can only be moved and is used up by one co_await, hence the named local and the
    // move. The same pair of lines recurs in all the tests below.
    auto connected = co_await std::move(connecting);
    if (!connected) throw std::runtime_error(identity + " could not join: " + connected.error().text);
    co_return *connected;
  }

  // Static, so that the static helpers and the captureless coroutine lambdas of the tests can name
  // it without a fixture object.
  static SfuProcess* sfu_;
};

SfuProcess* RoomThroughSfu::sfu_ = nullptr;



// GCC 12 places a coroutine template's frame where the template is written and then reports
// the frame's copy of a lambda argument as a field with no linkage. The frame belongs to a
// specialisation that has no linkage itself, so there is nothing to link: the report is off here.
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
// The next event that `wanted` accepts within 20 seconds; none when the stream ended or the
// time ran out. Events it passes over are appended to `skipped` when given.
template <class Pred>
asio::awaitable<std::optional<RoomEvent>> next_matching(Room& room, Pred wanted, std::vector<RoomEvent>* skipped = nullptr) {
  auto ex = co_await asio::this_coro::executor;
  // One deadline for the whole call: the timer is made outside the loop, so events passed over do
  // not extend it. With an unwanted event every 5 seconds the call still gives up after 20.
  asio::steady_timer limit(ex, std::chrono::seconds(20));
  for (;;) {
    // Both operations are made anew on each pass, because the race below uses them up. A new wait
    // on the same timer keeps the old expiry.
    auto next = room.next_event();
    auto wait = limit.async_wait(asio::use_awaitable);
    // With awaitable_operators, || runs both, cancels the loser and yields a variant: index 0
    // holds the event, index 1 says that the timer came first.
    auto either = std::move(next) || std::move(wait);
    auto result = co_await std::move(either);
    if (result.index() == 1) co_return std::nullopt;
    auto event = std::get<0>(std::move(result));
    // An ended stream gives the same empty answer as the time limit. A caller that must tell them
    // apart looks at the room afterwards, as stream_ends does with end_reason.
    if (!event) co_return std::nullopt;
    if (wanted(*event)) co_return event;
    // Without `skipped` the event is gone for good, so the order of waits matters: a later call
    // cannot find what an earlier one read past. The event that matched is returned and is not in
    // `skipped`.
    if (skipped) skipped->push_back(std::move(*event));
  }
}
#ifndef __clang__
#pragma GCC diagnostic pop
#endif

// The payload is captured by value, so the predicate stays valid after this function returns and
// can be copied into the frame of next_matching. The whole payload must be equal, not a part of
// it.
auto data_with(std::string payload) {
  return [payload](const RoomEvent& e) { return e.kind == RoomEvent::Kind::data && e.payload == payload; };
}

// Waits until `room` lists `identity` among its remote participants.
asio::awaitable<bool> sees(Room& room, std::string identity) {
  // The list is looked at first: for someone who is already listed there may be no join event left
  // to read, and waiting for one would use up the 20 seconds.
  for (const auto& p : room.remote_participants()) {
    if (p.identity == identity) co_return true;
  }
  auto is_join = [identity](const RoomEvent& e) {
    return e.kind == RoomEvent::Kind::participant_joined && e.participant.identity == identity;
  };
  // Other events read during this wait are dropped, so call it before the actions whose events the
  // test wants to see. The answer is false both when the time ran out and when the stream ended.
  auto waiting = next_matching(room, is_join);
  auto joined = co_await std::move(waiting);
  co_return joined.has_value();
}

TEST_F(RoomThroughSfu, TwoClientsExchangeReliableAndLossyPackets) {
  // The coroutine only collects; the checks run after run_async has returned. ASSERT macros leave
  // by a plain return, which a coroutine cannot contain. The other tests here are built the same
  // way.
  struct Seen {
    bool bob_sees_alice = false;
    std::optional<RoomEvent> reliable;
    std::optional<RoomEvent> lossy;
    std::optional<RoomEvent> reply;
    std::string publish_error;
  };
  auto seen = run_async<Seen>([](asio::any_io_executor ex) -> asio::awaitable<Seen> {
    Seen out;
    auto alice = co_await join(ex, "room-a", "d-alice");
    auto bob = co_await join(ex, "room-a", "d-bob");
    auto looking = sees(*bob, "d-alice");
    out.bob_sees_alice = co_await std::move(looking);
    // The fields are the payload, whether it goes reliably, the topic, and the identities it is
    // meant for; an empty list means everybody else in the room.
    DataToSend reliable{"hello bob", true, std::string("chat"), {}};
    auto publishing = alice->publish_data(reliable);
    auto published = co_await std::move(publishing);
    // The text stays empty on success, which is what the check after the run compares with.
    if (!published) out.publish_error = published.error().text;
    {
      auto wanted = data_with("hello bob");
      auto waiting = next_matching(*bob, wanted);
      out.reliable = co_await std::move(waiting);
    }
    // Unreliable packets may be dropped; on loopback one of a few gets through.
    for (int i = 0; i < 5; ++i) {
      DataToSend lossy{"typing", false, std::nullopt, {}};
      auto sending = alice->publish_data(lossy);
      // The result of a single send is not looked at. If none of the five arrives, the wait below
      // runs into its limit and `lossy` stays empty, which fails the test.
      co_await std::move(sending);
    }
    {
      // The first copy that arrives is enough. Up to four more may follow in Bob's stream, which
      // does no harm because he reads nothing after this.
      auto wanted = data_with("typing");
      auto waiting = next_matching(*bob, wanted);
      out.lossy = co_await std::move(waiting);
    }
    DataToSend back{"hello alice", true, std::nullopt, {}};
    auto replying = bob->publish_data(back);
    co_await std::move(replying);
    {
      auto wanted = data_with("hello alice");
      // Alice has not read her stream until now, so this wait also reads past older events, such
      // as Bob joining.
      auto waiting = next_matching(*alice, wanted);
      out.reply = co_await std::move(waiting);
    }
    co_return out;
  });
  EXPECT_TRUE(seen.bob_sees_alice);
  EXPECT_EQ(seen.publish_error, "");
  ASSERT_TRUE(seen.reliable.has_value());
  EXPECT_EQ(seen.reliable->participant.identity, "d-alice");
  EXPECT_FALSE(seen.reliable->participant.sid.empty());
  EXPECT_EQ(seen.reliable->participant.name, "name of d-alice");
  EXPECT_EQ(seen.reliable->topic, std::optional<std::string>("chat"));
  EXPECT_TRUE(seen.reliable->reliable);
  ASSERT_TRUE(seen.lossy.has_value());
  EXPECT_FALSE(seen.lossy->reliable);
  EXPECT_EQ(seen.lossy->participant.identity, "d-alice");
  // A packet sent without a topic must arrive without one; an empty string would not compare equal
  // to nullopt.
  EXPECT_EQ(seen.lossy->topic, std::nullopt);
  ASSERT_TRUE(seen.reply.has_value());
  EXPECT_EQ(seen.reply->participant.identity, "d-bob");
}

// Shows that a packet for Carol does not reach Bob without waiting for a silence: a second packet
// for everyone marks the point by which a wrongly delivered first one would have come.
TEST_F(RoomThroughSfu, DestinationIdentitiesAreHonoured) {
  struct Seen {
    std::vector<std::string> bob;
    std::vector<std::string> carol;
  };
  auto seen = run_async<Seen>([](asio::any_io_executor ex) -> asio::awaitable<Seen> {
    Seen out;
    auto alice = co_await join(ex, "room-d", "d-alice");
    auto bob = co_await join(ex, "room-d", "d-bob");
    auto carol = co_await join(ex, "room-d", "d-carol");
    // Carol joined last, so once Alice sees her the addressed identity is in the room before
    // anything is sent to it.
    auto looking = sees(*alice, "d-carol");
    co_await std::move(looking);
    DataToSend only_carol{"for carol", true, std::nullopt, {"d-carol"}};
    // The addressed packet must be sent before the one for all. In the other order Bob's reading
    // would stop at "for all" and a stray "for carol" behind it would go unnoticed.
    auto first = alice->publish_data(only_carol);
    co_await std::move(first);
    DataToSend everyone{"for all", true, std::nullopt, {}};
    auto second = alice->publish_data(everyone);
    co_await std::move(second);
    // Both come on one ordered channel: whatever precedes "for all" was delivered before it.
    const std::pair<Room*, std::vector<std::string>*> receivers[] = {{bob.get(), &out.bob}, {carol.get(), &out.carol}};
    // The two streams are read one after the other; what Carol receives waits in her own stream
    // while Bob's is read.
    for (const auto& receiver : receivers) {
      const auto* pair = &receiver;
      std::vector<RoomEvent> before;
      auto wanted = data_with("for all");
      auto waiting = next_matching(*pair->first, wanted, &before);
      auto last = co_await std::move(waiting);
      for (const auto& e : before) {
        // The events passed over also include joins and the like, so only data is kept. For Carol
        // `before` yields "for carol" and the line below adds "for all"; for Bob only "for all" is
        // left.
        if (e.kind == RoomEvent::Kind::data) pair->second->push_back(e.payload);
      }
      if (last) pair->second->push_back(last->payload);
    }
    co_return out;
  });
  EXPECT_EQ(seen.bob, (std::vector<std::string>{"for all"}));
  EXPECT_EQ(seen.carol, (std::vector<std::string>{"for carol", "for all"}));
}

TEST_F(RoomThroughSfu, AttributeChangesReachTheOthers) {
  struct Seen {
    std::string set_result;
    std::map<std::string, std::string> local;
    std::optional<RoomEvent> change;
    std::map<std::string, std::string> listed;
  };
  auto seen = run_async<Seen>([](asio::any_io_executor ex) -> asio::awaitable<Seen> {
    Seen out;
    auto alice = co_await join(ex, "room-attr", "d-alice");
    auto bob = co_await join(ex, "room-attr", "d-bob");
    auto looking = sees(*bob, "d-alice");
    co_await std::move(looking);
    std::map<std::string, std::string> wanted{{"active", "0"}};
    auto setting = alice->set_attributes(wanted);
    auto set = co_await std::move(setting);
    out.set_result = set ? "ok" : set.error().text;
    // Read as soon as the setting has completed and before Bob is asked, so Alice's own view must
    // be up to date without any further event.
    out.local = alice->local_participant().attributes;
    auto is_change = [](const RoomEvent& e) {
      return e.kind == RoomEvent::Kind::attributes_changed && e.participant.identity == "d-alice";
    };
    auto waiting = next_matching(*bob, is_change);
    out.change = co_await std::move(waiting);
    // Read after the event was handed out: the list must already hold the new attributes by then,
    // so that a reader who reacts to the event finds the same state in both places.
    for (const auto& p : bob->remote_participants()) {
      if (p.identity == "d-alice") out.listed = p.attributes;
    }
    co_return out;
  });
  const std::map<std::string, std::string> inactive{{"active", "0"}};
  EXPECT_EQ(seen.set_result, "ok");
  EXPECT_EQ(seen.local, inactive);
  ASSERT_TRUE(seen.change.has_value());
  // `local` tells whether the event concerns the reader's own participant; here Bob reads about
  // Alice.
  EXPECT_FALSE(seen.change->local);
  EXPECT_EQ(seen.change->participant.attributes, inactive);
  EXPECT_EQ(seen.listed, inactive);
}

// Leaving explicitly, or releasing the last reference to the room.
class LeavingTest : public RoomThroughSfu, public ::testing::WithParamInterface<bool> {};

// Runs once with a call to leave() and once with only the last pointer released. The others must
// see the same thing in both: a leave event, and the participant gone from the list.
TEST_P(LeavingTest, IsSeenByTheOthers) {
  const bool explicit_leave = GetParam();
  struct Seen {
    bool gone = false;
    bool still_listed = false;
    std::string alice_ended;
    std::string passed_over;  // kinds of the events before the leave, for the failure message
  };
  auto seen = run_async<Seen>([explicit_leave](asio::any_io_executor ex) -> asio::awaitable<Seen> {
    Seen out;
    // A room for each variant, so the second run does not meet what is left of the first.
    const std::string room = explicit_leave ? "room-leave" : "room-release";
    auto alice = co_await join(ex, room, "d-alice");
    auto bob = co_await join(ex, room, "d-bob");
    // Alice must have Bob in her list before he goes, otherwise his absence at the end would prove
    // nothing.
    auto looking = sees(*alice, "d-bob");
    co_await std::move(looking);
    if (explicit_leave) {
      auto leaving = bob->leave();
      co_await std::move(leaving);
    }
    // In the release variant this is the whole departure: `bob` is the only reference the test
    // holds. In the other variant it comes after a completed leave and must not disturb it.
    bob.reset();
    auto is_leave = [](const RoomEvent& e) {
      return e.kind == RoomEvent::Kind::participant_left && e.participant.identity == "d-bob";
    };
    std::vector<RoomEvent> skipped;
    auto waiting = next_matching(*alice, is_leave, &skipped);
    auto gone = co_await std::move(waiting);
    out.gone = gone.has_value();
    for (const auto& p : alice->remote_participants()) out.still_listed |= p.identity == "d-bob";
    // Empty while Alice's own room is running. It separates Bob's leave not arriving from Alice's
    // stream having ended, two cases that next_matching answers alike.
    out.alice_ended = alice->end_reason();
    for (const auto& e : skipped) out.passed_over += std::to_string(static_cast<int>(e.kind)) + " ";
    co_return out;
  });
  EXPECT_TRUE(seen.gone) << "alice's room ended with: " << seen.alice_ended << "; kinds passed over: " << seen.passed_over;
  EXPECT_FALSE(seen.still_listed);
  EXPECT_EQ(seen.alice_ended, "");
  // The checks above are all EXPECT, so a failure still gets here and the log is printed while the
  // server's folder exists.
  if (HasFailure()) {
    std::ifstream log(sfu_->state_dir() / "sfu.log");
    std::cerr << "the room server's log:\n" << log.rdbuf();
  }
}

// Bool() gives false and true, so the release variant and the explicit one each run as a test of
// their own.
INSTANTIATE_TEST_SUITE_P(LeaveOrRelease, LeavingTest, ::testing::Bool());

// Each refused token must come back as an HTTP status and not as a general connection error, and
// both 401 and 403 must count as refused credentials.
TEST_F(RoomThroughSfu, RefusedTokensKeepTheirStatus) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Properly signed and within its time, but without roomJoin: the only thing wrong is the missing
  // grant, hence 403 where the other cases give 401.
  const nlohmann::ordered_json no_join = {{"sub", "d-x"}, {"nbf", now - 10}, {"exp", now + 600},
                                          {"video", {{"room", "room-t"}, {"canSubscribe", true}}}};
  // This one has the grant, but ran out 300 seconds ago, far enough back that a small tolerance
  // between clocks does not let it in.
  const nlohmann::ordered_json expired = {{"sub", "d-x"}, {"nbf", now - 600}, {"exp", now - 300},
                                          {"video", {{"room", "room-t"}, {"roomJoin", true}}}};
  std::string forged = sfu_->token("room-t", "d-x");
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string token;
    int status;
  };
  const Case cases[] = {{"no room grant", sfu_->signed_claims(no_join), 403},
                        {"expired", sfu_->signed_claims(expired), 401},
                        {"bad signature", forged, 401},
                        {"not a token", "garbage", 401}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = run_async<std::optional<LivekitError>>(
        [&](asio::any_io_executor ex) -> asio::awaitable<std::optional<LivekitError>> {
          auto connecting = Room::connect(ex, sfu_->url(), c.token, options());
          auto connected = co_await std::move(connecting);
          // The sense is turned round here: an empty result means that the join went through, and
          // the ASSERT below reports that as the failure.
          if (connected) co_return std::nullopt;
          co_return connected.error();
        });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, LivekitError::Kind::http_status);
    EXPECT_EQ(error->status, c.status);
    EXPECT_TRUE(error->refused_credentials());
  }
}

TEST_F(RoomThroughSfu, UntrustedCertificateIsRefused) {
  auto error = run_async<std::optional<LivekitError>>([](asio::any_io_executor ex) -> asio::awaitable<std::optional<LivekitError>> {
    // A copy of the usual options with only the TLS setup replaced. The token is an ordinary one
    // from the same server, so the refusal can be put down to the certificate.
    auto o = options();
    // The built-in web roots do not vouch for the testbed's own certificate.
    o.signal.tls_setup = [](SSL_CTX* ctx, const std::string& host) {
      core::net::bind_server_verifier(ctx, core::net::builtin_roots_verifier(), host);
    };
    auto connecting = Room::connect(ex, sfu_->url(), sfu_->token("room-tls", "d-x"), o);
    auto connected = co_await std::move(connecting);
    if (connected) co_return std::nullopt;
    co_return connected.error();
  });
  ASSERT_TRUE(error.has_value());
  // The kind is connection and not http_status: the handshake fails before any HTTP request is
  // answered, so there is no status to report.
  EXPECT_EQ(error->kind, LivekitError::Kind::connection);
  EXPECT_NE(error->text.find("TLS"), std::string::npos) << error->text;
}

// Last: it kills the server (the suite's fixture restarts it for nobody after this).
TEST_F(RoomThroughSfu, KilledServerEndsTheStream) {
  auto ended = run_async<bool>([](asio::any_io_executor ex) -> asio::awaitable<bool> {
    auto alice = co_await join(ex, "room-kill", "d-alice");
    // Taken before the kill, so the test also shows that the reason is empty while the room runs
    // and was not set from the start.
    const bool no_reason_while_up = alice->end_reason().empty();
    sfu_->kill_now();
    // A predicate that accepts nothing makes next_matching read until the stream ends or the limit
    // strikes. Both give an empty result, so the checks on the reason and on the late publish are
    // what tell them apart.
    auto nothing = [](const RoomEvent&) { return false; };
    auto waiting = next_matching(*alice, nothing);
    auto last = co_await std::move(waiting);
    // The stream ended (not the 20-second limit): a publish now fails as disconnected.
    DataToSend data{"late", true, std::nullopt, {}};
    auto publishing = alice->publish_data(data);
    auto published = co_await std::move(publishing);
    // It says why: the server's end of the signalling went away. Which of the reader and a
    // ping comes upon the gone connection first (a closed stream, a reset, a failed send) is
    // the machine's timing, so the reason is checked, and that there is a text.
    co_return no_reason_while_up && alice->disconnect_reason() == DisconnectReason::SignalClose &&
        !alice->end_reason().empty() && !last.has_value() && !published &&
        published.error().kind == LivekitError::Kind::closed;
  });
  EXPECT_TRUE(ended);
  // The tests below share this server and ask it for its address at each join, so it has to run
  // again. The check above is an EXPECT, so a failure there does not skip this line.
  sfu_->start();
}

// Calls one of the room server's test controls; throws unless it answered 200.
nlohmann::json sfu_control(const SfuProcess& sfu, const std::string& path, const nlohmann::json& body) {
  // Takes what follows the last colon, so an address ending in ":7443" gives "7443". This relies
  // on the address having no path after the port.
  const auto port = sfu.url().substr(sfu.url().rfind(':') + 1);
  // A plain blocking call, even when made from a coroutine: the calling thread waits for the
  // answer, and the control has been answered by the time the next line runs.
  const auto answer = testbed::testing::http_call(
      {.method = "POST",
       .url = "https://127.0.0.1:" + port + path,
       .body = body.dump(),
       .headers = {"Content-Type: application/json"},
       .trusted_certificate_pem = core::read_file_text(sfu.state_dir() / "cert.pem").value_or("")});
  if (answer.status != 200) throw std::runtime_error(path + " answered " + std::to_string(answer.status) + ": " + answer.body);
  // Throws when the answer is not JSON, so a control that answers 200 must also send a JSON body.
  return nlohmann::json::parse(answer.body);
}

// Waits until the room's event stream ends (20 seconds at most); answers whether it did.
asio::awaitable<bool> stream_ends(Room& room) {
  auto never = [](const RoomEvent&) { return false; };
  auto waiting = next_matching(room, never);
  // The result is dropped because it is empty in either case. All events still in the stream are
  // read and lost on the way, so use this only when nothing more is wanted from the room.
  co_await std::move(waiting);
  // The end reason decides: after a time-out the room is still running, the reason is empty and
  // the answer is false.
  co_return !room.end_reason().empty();
}

// Four ways in which the server ends a session, each of which must reach the client as its own
// reason. One further session, the newer one of a duplicate identity, must survive.
TEST_F(RoomThroughSfu, ServerSideEndsCarryTheirReasons) {
  struct Ended {
    bool ended = false;
    DisconnectReason reason = DisconnectReason::UnknownReason;
    std::string text;
  };
  struct Seen {
    Ended removed, deleted_a, deleted_b, replaced, replacement;
  };
  auto seen = run_async<Seen>([](asio::any_io_executor ex) -> asio::awaitable<Seen> {
    Seen out;
    // Captures nothing and takes the room by reference; each call is awaited in the same
    // expression while the test holds the room's pointer. The reasons are read only after the
    // stream has ended.
    const auto ended = [](Room& room) -> asio::awaitable<Ended> {
      auto ending = stream_ends(room);
      const bool done = co_await std::move(ending);
      co_return Ended{done, room.disconnect_reason(), room.end_reason()};
    };
    auto alice = co_await join(ex, "r-remove", "d-alice");
    sfu_control(*sfu_, "/_test/sfu/remove", {{"room", "r-remove"}, {"identity", "d-alice"}});
    out.removed = co_await ended(*alice);

    auto ann = co_await join(ex, "r-delete", "d-ann");
    auto ben = co_await join(ex, "r-delete", "d-ben");
    sfu_control(*sfu_, "/_test/sfu/delete-room", {{"room", "r-delete"}});
    // Both members of the deleted room are checked. Ben's stream ends on its own while Ann's is
    // read, so the order of these two lines does not matter.
    out.deleted_a = co_await ended(*ann);
    out.deleted_b = co_await ended(*ben);

    auto first = co_await join(ex, "r-twice", "d-cat");
    // The same identity joins the same room again. The second join must succeed, and it is what
    // ends the first session.
    auto second = co_await join(ex, "r-twice", "d-cat");
    out.replaced = co_await ended(*first);
    // Read directly and not through stream_ends, which would sit out its 20 seconds on a room that
    // goes on. `ended` is true here if the newer session was ended as well; the text is left
    // empty.
    out.replacement = Ended{!second->end_reason().empty(), second->disconnect_reason()};
    co_return out;
  });
  const std::pair<const char*, std::pair<Ended, DisconnectReason>> cases[] = {
      {"removed", {seen.removed, DisconnectReason::ParticipantRemoved}},
      {"room deleted, first", {seen.deleted_a, DisconnectReason::RoomDeleted}},
      {"room deleted, second", {seen.deleted_b, DisconnectReason::RoomDeleted}},
      {"joined again elsewhere", {seen.replaced, DisconnectReason::DuplicateIdentity}},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(c.first.ended);
    // The names are compared and not the values, so a failure prints readable reasons.
    EXPECT_EQ(disconnect_reason_name(c.first.reason), disconnect_reason_name(c.second)) << c.first.text;
  }
  EXPECT_FALSE(seen.replacement.ended) << "the newer session goes on";
}

TEST_F(RoomThroughSfu, ConnectionQualityAsTheServerSeesIt) {
  struct Seen {
    std::optional<RoomEvent> excellent;
    std::optional<RoomEvent> own;
    std::optional<RoomEvent> poor;
  };
  auto seen = run_async<Seen>([](asio::any_io_executor ex) -> asio::awaitable<Seen> {
    Seen out;
    auto alice = co_await join(ex, "r-quality", "d-alice");
    auto bob = co_await join(ex, "r-quality", "d-bob");
    // Matches identity and quality together, so a report on the other participant, or one with
    // another grade, is passed over.
    const auto quality_of = [](std::string identity, ConnectionQuality quality) {
      return [identity, quality](const RoomEvent& e) {
        return e.kind == RoomEvent::Kind::connection_quality && e.participant.identity == identity && e.quality == quality;
      };
    };
    {
      auto waiting = next_matching(*alice, quality_of("d-bob", ConnectionQuality::Excellent));
      out.excellent = co_await std::move(waiting);
    }
    {
      // What was read past while waiting for Bob's report is gone, so this takes a report on Alice
      // herself that comes after it.
      auto waiting = next_matching(*alice, quality_of("d-alice", ConnectionQuality::Excellent));
      out.own = co_await std::move(waiting);
    }
    // The grade is forced only after Excellent has been seen, so the Poor that follows is a change
    // that reached Alice and not a starting value.
    sfu_control(*sfu_, "/_test/sfu/quality", {{"identity", "d-bob"}, {"quality", "POOR"}});
    {
      auto waiting = next_matching(*alice, quality_of("d-bob", ConnectionQuality::Poor));
      out.poor = co_await std::move(waiting);
    }
    co_return out;
  });
  ASSERT_TRUE(seen.excellent.has_value());
  EXPECT_FALSE(seen.excellent->local);
  ASSERT_TRUE(seen.own.has_value());
  EXPECT_TRUE(seen.own->local);
  EXPECT_TRUE(seen.poor.has_value());
}

// Walks one published track through its life as another participant sees it: published, muted,
// unmuted, unpublished. In between it checks that the video sender stops and resumes with what its
// subscriber wants.
TEST_F(RoomThroughSfu, PublishingNeedsTheGrantAndMuteAndWantsReachTheOthers) {
  struct Seen {
    // A default-made std::expected counts as success. Starting these as errors means that a step
    // which was not reached shows up as failed, which the early return below relies on.
    std::expected<LocalTrackPublication, LivekitError> refused = std::unexpected(LivekitError{});
    std::expected<LocalTrackPublication, LivekitError> audio = std::unexpected(LivekitError{});
    std::expected<LocalTrackPublication, LivekitError> video = std::unexpected(LivekitError{});
    std::optional<RoomEvent> published, muted, unmuted, unpublished;
    std::expected<void, LivekitError> unpublish = std::unexpected(LivekitError{});
    std::optional<bool> active_at_first, active_unwanted, active_wanted_again;
    std::map<CryptorKey, CryptorInfo> cryptors;
  };
  auto seen = run_async<Seen>([](asio::any_io_executor ex) -> asio::awaitable<Seen> {
    Seen out;
    auto keys = KeyProvider::create({}).value();
    (void)keys->set_shared_key(4, crypto::Bytes(32, 7));
    // Alice and Bob both join with copies of these options, so they share one key ring holding one
    // key in slot 4.
    auto sealed = options();
    sealed.key_provider = keys;
    sealed.dynacast = true;
    // Joins with the default kind of token, which may not publish, and in a room apart so that the
    // attempt does not mix with Alice's and Bob's events.
    auto reader = co_await join(ex, "r-media-refused", "m-reader");
    {
      auto publishing = reader->publish_audio(LocalAudioSource::create(), PublishOptions{.name = "mic", .source = TrackSource::microphone});
      out.refused = co_await std::move(publishing);
    }
    auto alice = co_await join(ex, "r-media", "m-alice", "voice", sealed);
    auto bob = co_await join(ex, "r-media", "m-bob", "voice", sealed);
    {
      auto publishing = alice->publish_audio(LocalAudioSource::create(), PublishOptions{.name = "mic", .source = TrackSource::microphone});
      out.audio = co_await std::move(publishing);
    }
    {
      auto publishing = alice->publish_video(LocalVideoSource::create(), PublishOptions{.name = "cam", .source = TrackSource::camera});
      out.video = co_await std::move(publishing);
    }
    // Without both tracks the later steps have no sid to work with. The ASSERTs after the run then
    // stop the test with the error's text.
    if (!out.audio || !out.video) co_return out;
    // Kind, track and owner must all match: events of the same kind about Alice's camera track are
    // passed over and not taken for the microphone's.
    const auto about = [](RoomEvent::Kind kind, std::string sid) {
      return [kind, sid](const RoomEvent& e) { return e.kind == kind && e.track.sid == sid && e.participant.identity == "m-alice"; };
    };
    {
      auto waiting = next_matching(*bob, about(RoomEvent::Kind::track_published, out.audio->sid));
      out.published = co_await std::move(waiting);
    }
    {
      auto muting = alice->set_muted(out.audio->sid, true);
      // The result is not kept: the proof is the event in Bob's stream, which is awaited before
      // the opposite change is asked for, so the two cannot be mistaken for each other.
      co_await std::move(muting);
      auto waiting = next_matching(*bob, about(RoomEvent::Kind::track_muted, out.audio->sid));
      out.muted = co_await std::move(waiting);
    }
    {
      auto unmuting = alice->set_muted(out.audio->sid, false);
      co_await std::move(unmuting);
      auto waiting = next_matching(*bob, about(RoomEvent::Kind::track_unmuted, out.audio->sid));
      out.unmuted = co_await std::move(waiting);
    }
    // Dynacast: the sender stops while the only subscriber that may receive turns the video off.
    const auto settle = [&](bool wanted) -> asio::awaitable<std::optional<bool>> {
      asio::steady_timer pause(ex);
      // Polls up to 100 times, 100 ms apart, so about 10 seconds at most, and stops as soon as the
      // state is the wanted one. An empty optional differs from both true and false, so a sender
      // without a state yet is waited for too.
      for (int i = 0; i < 100 && alice->sender_active(out.video->sid) != wanted; ++i) {
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::use_awaitable);
      }
      // Gives the state as it is and not whether the wait succeeded; a time-out shows up as a
      // wrong or empty value in the checks.
      co_return alice->sender_active(out.video->sid);
    };
    // The sender must be seen running first, otherwise finding it stopped later could mean that it
    // had not started at all.
    out.active_at_first = co_await settle(true);
    {
      auto asking = bob->set_video_wants(out.video->sid, VideoWants{.enabled = false});
      co_await std::move(asking);
    }
    out.active_unwanted = co_await settle(false);
    {
      auto asking = bob->set_video_wants(out.video->sid, VideoWants{.enabled = true, .width = 320, .height = 240});
      co_await std::move(asking);
    }
    out.active_wanted_again = co_await settle(true);
    // The index is set after publishing, so it must reach the cryptors of tracks that already
    // exist. The snapshot in the next line has to show 4 for both of them.
    alice->set_sender_key_index(4);
    // Taken before the microphone is unpublished, so that both tracks are still there to be
    // counted.
    out.cryptors = alice->cryptors();
    {
      auto unpublishing = alice->unpublish(out.audio->sid);
      out.unpublish = co_await std::move(unpublishing);
      auto waiting = next_matching(*bob, about(RoomEvent::Kind::track_unpublished, out.audio->sid));
      out.unpublished = co_await std::move(waiting);
    }
    co_return out;
  });
  ASSERT_FALSE(seen.refused.has_value()) << "a realtime token may not publish";
  EXPECT_NE(seen.refused.error().text.find("refused"), std::string::npos) << seen.refused.error().text;
  ASSERT_TRUE(seen.audio.has_value()) << seen.audio.error().text;
  ASSERT_TRUE(seen.video.has_value()) << seen.video.error().text;
  EXPECT_TRUE(seen.audio->sid.starts_with("TR_"));
  EXPECT_NE(seen.audio->sid, seen.video->sid);
  ASSERT_TRUE(seen.published.has_value());
  EXPECT_EQ(seen.published->track.kind, TrackKind::audio);
  EXPECT_EQ(seen.published->track.source, TrackSource::microphone);
  EXPECT_TRUE(seen.muted.has_value());
  EXPECT_TRUE(seen.unmuted.has_value());
  EXPECT_EQ(seen.active_at_first, std::optional<bool>(true));
  EXPECT_EQ(seen.active_unwanted, std::optional<bool>(false));
  EXPECT_EQ(seen.active_wanted_again, std::optional<bool>(true));
  EXPECT_TRUE(seen.unpublish.has_value());
  EXPECT_TRUE(seen.unpublished.has_value()) << "the server saw the track leave alice's connection";
  // Two entries, the microphone and the camera. Bob publishes nothing, so there is no receiving
  // cryptor in Alice's room and each entry must be a sending one under her identity.
  ASSERT_EQ(seen.cryptors.size(), 2u);
  for (const auto& [key, info] : seen.cryptors) {
    EXPECT_EQ(key.first, "m-alice");
    EXPECT_TRUE(info.sending);
    EXPECT_EQ(info.key_index, 4);
  }
}

// What Bob took of Alice's tracks through the server, and what the server says it relayed.
struct MediaSeen {
  testing::Received received;
  // Frames out to Bob over one second while he had the video disabled and Alice had her
  // microphone muted (video, audio).
  std::pair<std::uint64_t, std::uint64_t> out_while_stopped{0, 0};
  // In the order they were read, with repeats; the tests only ask whether a state occurs at all.
  std::vector<CryptorState> bob_states;
  nlohmann::json tracks;  // the server's /_test/sfu/tracks for the room
  bool subscribed_audio = false;
  bool subscribed_video = false;
  // Whose frames Bob's key ring holds records of, in Alice's slot.
  std::vector<std::string> recorded_in_slot_1;
};

// The frames counted out to `identity` of the track of `kind` in a tracks listing.
std::uint64_t frames_to(const nlohmann::json& tracks, const std::string& kind, const std::string& identity) {
  // Gives the count of the first track of that kind which lists the subscriber, so a room should
  // have one publisher per kind. A missing track or subscriber also gives 0.
  for (const auto& track : tracks) {
    if (track["kind"] != kind) continue;
    for (const auto& subscriber : track["subscribers"]) {
      if (subscriber["identity"] == identity) return subscriber["frames_out"].get<std::uint64_t>();
    }
  }
  return 0;
}

// A coroutine of its own: its parameters live in its frame (a coroutine lambda's captures
// would not outlive its first suspension).
asio::awaitable<MediaSeen> exchange_media(asio::any_io_executor ex, SfuProcess& sfu, std::string room_name, int bob_slot,
                                          crypto::Bytes bob_key, CryptorState expected) {
  MediaSeen out;
  // Keeps the cryptor reports out of events that were passed over in waits for something else;
  // without it a state reported early would be lost.
  const auto note_states = [&out](const std::vector<RoomEvent>& events) {
    for (const auto& e : events) {
      if (e.kind == RoomEvent::Kind::frame_cryptor_state) out.bob_states.push_back(e.cryptor);
    }
  };
  // Makes a new key ring at each call, so Alice and Bob share nothing but what the arguments put
  // into their rings. With a common ring the cases with a wrong key would prove nothing.
  const auto sealed = [&sfu](int slot, const crypto::Bytes& key) {
    auto how = options_for(sfu);
    how.key_provider = KeyProvider::create({}).value();
    (void)how.key_provider->set_shared_key(slot, key);
    return how;
  };
  auto alice_connecting = Room::connect(ex, sfu.url(), sfu.token(room_name, "v-alice", "voice"), sealed(1, crypto::Bytes(32, 0x11)));
  // value() throws when the join failed, which ends the coroutine at once; the same holds for
  // Bob's join and for both publishes.
  auto alice = (co_await std::move(alice_connecting)).value();
  const auto bob_options = sealed(bob_slot, bob_key);
  // Held apart from the options so that the ring can be asked at the end whose frames were opened
  // with it.
  const auto bob_ring = bob_options.key_provider;
  auto bob_connecting = Room::connect(ex, sfu.url(), sfu.token(room_name, "v-bob", "voice"), bob_options);
  auto bob = (co_await std::move(bob_connecting)).value();
  auto voice = LocalAudioSource::create();
  auto camera = LocalVideoSource::create();
  auto publishing_audio = alice->publish_audio(voice, PublishOptions{.name = "mic", .source = TrackSource::microphone});
  const auto audio = (co_await std::move(publishing_audio)).value();
  auto publishing_video = alice->publish_video(camera, PublishOptions{.name = "cam", .source = TrackSource::camera});
  const auto video = (co_await std::move(publishing_video)).value();
  // Pushes from a thread of its own for up to 30 seconds, its default, until the coroutine's frame
  // is torn down. The usual run needs about 5 seconds after the subscriptions, so the sources are
  // still fed when the stopped second is measured.
  testing::Feeder feeding(voice, camera);

  // Both tracks reach Bob; then he reads for three seconds.
  // The first track's frames may be opened (and the cryptor's state reported) before the
  // second track is subscribed: the events passed over are kept.
  const auto subscribed = [](const RoomEvent& e) { return e.kind == RoomEvent::Kind::track_subscribed; };
  std::vector<RoomEvent> passed_over;
  // Two rounds, one per track, in whichever order they come. On a time-out the loop ends early and
  // the flag of the missing track stays false.
  for (int i = 0; i < 2; ++i) {
    auto waiting = next_matching(*bob, subscribed, &passed_over);
    auto event = co_await std::move(waiting);
    if (!event) break;
    out.subscribed_audio |= event->track.sid == audio.sid;
    out.subscribed_video |= event->track.sid == video.sid;
  }
  note_states(passed_over);
  asio::steady_timer pause(ex);
  for (int i = 0; i < 300; ++i) {
    // Emptied every 10 ms, 300 times, so about three seconds in all. The stream's queue drops its
    // oldest frames when full, so a slower reader would lose sound. The temporary pointers keep
    // the streams alive during the call, and take skips one that is null.
    out.received.take(bob->remote_audio(audio.sid).get(), bob->remote_video(video.sid).get());
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
  // The cryptor states Bob saw meanwhile. The state the case expects is waited for (20 s at
  // most): each event comes over the room's strand, and on a loaded machine that hop can take
  // longer than the quick look below, which then ended before the events were read.
  const auto seen_state = [&out](CryptorState state) {
    return std::find(out.bob_states.begin(), out.bob_states.end(), state) != out.bob_states.end();
  };
  if (!seen_state(expected)) {
    // These events were already noted above; left in place, they would be counted a second time.
    passed_over.clear();
    const auto is_expected = [expected](const RoomEvent& e) {
      return e.kind == RoomEvent::Kind::frame_cryptor_state && e.cryptor == expected;
    };
    auto waiting = next_matching(*bob, is_expected, &passed_over);
    auto event = co_await std::move(waiting);
    note_states(passed_over);
    // The event that matched is not among those passed over, so its state is added on its own.
    if (event) out.bob_states.push_back(event->cryptor);
  }
  for (;;) {
    // A new timer on each pass: the drain goes on as long as events keep coming and stops at the
    // first quiet millisecond, or when the stream has ended.
    asio::steady_timer none(ex, std::chrono::milliseconds(1));
    auto next = bob->next_event();
    auto either = std::move(next) || none.async_wait(asio::use_awaitable);
    auto result = co_await std::move(either);
    if (result.index() == 1 || !std::get<0>(result)) break;
    const auto& event = *std::get<0>(result);
    if (event.kind == RoomEvent::Kind::frame_cryptor_state) out.bob_states.push_back(event.cryptor);
  }
  const auto tracks = [&] {
    nlohmann::json mine = nlohmann::json::array();
    const auto listing = sfu_control(sfu, "/_test/sfu/tracks", nlohmann::json::object());
    for (const auto& track : listing["tracks"]) {
      // The listing covers the whole server, and the suite's server has seen other rooms; only the
      // tracks of this round's room count.
      if (track["room"] == room_name) mine.push_back(track);
    }
    return mine;
  };
  // Taken before anything is disabled or muted, while Bob is still a full receiver of both tracks.
  out.tracks = tracks();
  out.recorded_in_slot_1 = bob_ring->opened_frames().participants(1);

  // Bob's disabled settings and Alice's mute stop what goes out to Bob.
  auto disabling = bob->set_video_wants(video.sid, VideoWants{.enabled = false});
  co_await std::move(disabling);
  auto muting = alice->set_muted(audio.sid, true);
  co_await std::move(muting);
  // Half a second for both requests to take effect and for frames already on their way to pass
  // before the first count is read.
  pause.expires_after(std::chrono::milliseconds(500));
  co_await pause.async_wait(asio::use_awaitable);
  const auto before = tracks();
  pause.expires_after(std::chrono::seconds(1));
  co_await pause.async_wait(asio::use_awaitable);
  const auto after = tracks();
  // The counts run on from the start of the subscription, so the difference is what went out in
  // that one second: 95 before and 95 after gives 0. The order is video, then audio.
  out.out_while_stopped = {frames_to(after, "video", "v-bob") - frames_to(before, "video", "v-bob"),
                           frames_to(after, "audio", "v-bob") - frames_to(before, "audio", "v-bob")};
  co_return out;
}

MediaSeen media_through_sfu(SfuProcess& sfu, const std::string& room_name, int bob_slot, crypto::Bytes bob_key,
                            CryptorState expected) {
  // This lambda is not a coroutine: its captures are read once, when it calls exchange_media,
  // which keeps its own copies in its frame.
  return run_async<MediaSeen>([&sfu, room_name, bob_slot, bob_key, expected](asio::any_io_executor ex) {
    return exchange_media(ex, sfu, room_name, bob_slot, bob_key, expected);
  });
}

TEST_F(RoomThroughSfu, SealedMediaIsRelayedAndOpensOnlyUnderTheSameKey) {
  struct Case {
    const char* name;
    int bob_slot;
    crypto::Bytes bob_key;
    std::optional<CryptorState> failure;  // none: Bob hears and sees Alice
  };
  const Case cases[] = {
      {"the same key", 1, crypto::Bytes(32, 0x11), std::nullopt},
      {"other bytes in the slot", 1, crypto::Bytes(32, 0x12), CryptorState::DecryptionFailed},
      {"the key in another slot", 6, crypto::Bytes(32, 0x11), CryptorState::MissingKey},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new room in each round ("r-av-0", "r-av-1" and so on), so the tracks of an earlier case
    // cannot get into this one's listing.
    const auto seen = media_through_sfu(*sfu_, "r-av-" + std::to_string(round++), c.bob_slot, c.bob_key,
                                        c.failure.value_or(CryptorState::Ok));
    EXPECT_TRUE(seen.subscribed_audio);
    EXPECT_TRUE(seen.subscribed_video);
    // Either way the server relayed the frames it could not read.
    ASSERT_EQ(seen.tracks.size(), 2u) << seen.tracks.dump();
    // In three seconds the feeder pushes about 100 pictures and 300 pieces of sound, so more than
    // 20 leaves wide room for a slow start or a loaded machine.
    for (const auto& track : seen.tracks) EXPECT_GT(track["frames_in"].get<std::uint64_t>(), 20u) << track.dump();
    EXPECT_GT(frames_to(seen.tracks, "audio", "v-bob"), 50u) << seen.tracks.dump();
    EXPECT_GT(frames_to(seen.tracks, "video", "v-bob"), 20u) << seen.tracks.dump();
    EXPECT_EQ(seen.out_while_stopped.first, 0u) << "disabled video is not sent to Bob";
    EXPECT_EQ(seen.out_while_stopped.second, 0u) << "muted audio is not sent to Bob";
    const auto reported = [&](CryptorState state) {
      return std::find(seen.bob_states.begin(), seen.bob_states.end(), state) != seen.bob_states.end();
    };
    if (!c.failure) {
      ASSERT_GE(seen.received.heard.size(), static_cast<std::size_t>(kAudioSampleRate / 2));
      // The median over blocks of 100 ms: a few blocks of concealment do not fail the case, but
      // sound that is mostly something else does.
      EXPECT_GT(testing::typical_tone_share(seen.received.heard, 440), 0.8);
      ASSERT_TRUE(seen.received.seen.has_value());
      EXPECT_TRUE(testing::looks_like_pattern(*seen.received.seen));
      EXPECT_TRUE(reported(CryptorState::Ok));
      // Both of Alice's tracks are held to one record, under her identity.
      EXPECT_EQ(seen.recorded_in_slot_1, std::vector<std::string>{"v-alice"});
    } else {
      EXPECT_TRUE(reported(*c.failure));
      // Not even a first frame may open under a wrong key, so a single Ok anywhere fails the case.
      EXPECT_FALSE(reported(CryptorState::Ok));
      EXPECT_FALSE(seen.received.seen.has_value()) << "no picture decodes";
      // Silence counts as 0 and passes. The plain share is measured over whatever was heard; the
      // typical one would answer 0 for fewer than five blocks with sound and so pass without
      // measuring.
      EXPECT_LT(seen.received.heard.empty() ? 0.0 : testing::tone_share(seen.received.heard, 440), 0.2);
    }
  }
}

// Alice in a process of her own publishes through the server; Bob here hears and sees her.
TEST_F(RoomThroughSfu, TwoProcessesHearAndSeeEachOther) {
  // The pipe carries the child's standard output to the test: out[1] becomes the child's stdout
  // and out[0] is read below.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const std::string state_dir = sfu_->state_dir().string();
  const std::string token = sfu_->token("r-two", "p-alice", "voice");
  const pid_t alice = fork();
  if (alice == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // dies with the test, which may die first
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    // Slot 3, key byte 33 and 12 seconds. Slot and byte must equal what Bob sets below, where the
    // key is 32 bytes of decimal 33; the time must outlast his subscribing and his three seconds
    // of reading.
    execl(VENLOX_MEDIA_PEER, VENLOX_MEDIA_PEER, state_dir.c_str(), sfu_->url().c_str(), token.c_str(), "3", "33", "12", nullptr);
    // Reached only when the program could not be started. _exit leaves without running the exit
    // handlers and stream flushes of the test process that was copied.
    _exit(127);
  }
  // The parent must give up its write end: while it is open, a child that dies without a word
  // brings no end of file, and the read below would block for good.
  close(out[1]);
  struct Seen {
    testing::Received received;
    bool published = false;
  };
  auto seen = run_async<Seen>([read_end = out[0]](asio::any_io_executor ex) -> asio::awaitable<Seen> {
    // The outer lambda only calls this one, which captures nothing, so the descriptor is passed as
    // a parameter and lives in the coroutine's frame.
    return [](asio::any_io_executor ex, int read_end) -> asio::awaitable<Seen> {
      Seen result;
      auto how = options_for(*sfu_);
      how.key_provider = KeyProvider::create({}).value();
      (void)how.key_provider->set_shared_key(3, crypto::Bytes(32, 33));
      auto connecting = Room::connect(ex, sfu_->url(), sfu_->token("r-two", "p-bob", "voice"), how);
      auto bob = (co_await std::move(connecting)).value();
      // Alice says when her tracks are accepted (a blocking read, but a short one).
      char line[32] = {};
      // One byte of the zeroed buffer is held back, so the text stays terminated. A child that
      // exits early makes read return 0, and `published` stays false.
      result.published = read(read_end, line, sizeof(line) - 1) > 0 && std::string(line).starts_with("published");
      std::vector<std::string> tracks;
      const auto subscribed = [](const RoomEvent& e) { return e.kind == RoomEvent::Kind::track_subscribed; };
      // The child's sids are not known here, so they are taken from Bob's own events, without
      // knowing which is the sound and which the picture.
      for (int i = 0; i < 2; ++i) {
        auto waiting = next_matching(*bob, subscribed);
        auto event = co_await std::move(waiting);
        if (event) tracks.push_back(event->track.sid);
      }
      asio::steady_timer pause(ex);
      // Reads only when both tracks were subscribed; otherwise it ends at once and the checks on
      // the sound fail without three idle seconds.
      for (int i = 0; i < 300 && tracks.size() == 2; ++i) {
        // Each sid is asked for both kinds of stream, since the list does not say which it is;
        // take passes over a null one.
        for (const auto& sid : tracks) result.received.take(bob->remote_audio(sid).get(), bob->remote_video(sid).get());
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::use_awaitable);
      }
      co_return result;
    }(ex, read_end);
  });
  close(out[0]);
  ::kill(alice, SIGTERM);
  int status = 0;
  // Collects the child so that no zombie stays behind. This comes before the ASSERTs, which could
  // leave the test early. The status is not checked, as the signal just sent may be what ended the
  // child.
  waitpid(alice, &status, 0);
  ASSERT_TRUE(seen.published) << "alice's process published";
  ASSERT_GE(seen.received.heard.size(), static_cast<std::size_t>(kAudioSampleRate / 2));
  EXPECT_GT(testing::typical_tone_share(seen.received.heard, 440), 0.8);
  ASSERT_TRUE(seen.received.seen.has_value());
  EXPECT_TRUE(testing::looks_like_pattern(*seen.received.seen));
}

}  // namespace
}  // namespace venlox::livekit
