// The room server end to end: real WebSocket signalling and real WebRTC data channels on
// loopback, driven by bare participants that show every message the server sends.
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include <grovekit/framing.hpp>

#include "room_client.hpp"
#include "signing_device.hpp"
#include "testbed_fixture.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/sfu/sfu_server.hpp"
#include "venlox/testbed/livekit_token.hpp"
#include "venlox/testbed/room_server.hpp"
#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/files.hpp"
#include "venlox/crypto/hash.hpp"

namespace venlox::sfu {
namespace {

using namespace venlox::sfu::testing;
using testbed::testing::HttpCall;
using testbed::testing::HttpResult;
using testbed::testing::TempDir;
using Seen = std::pair<std::string, int>;

// Whole seconds since the Unix epoch, the unit of a token's exp claim. Tests add to it for a token
// that is still good and subtract from it for one that has run out.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs a room server and its participants in this process, on one io_context served by one thread,
// while the test body runs on the main thread. What participants record is written on the io
// thread, so tests look at it inside on_io or wait_for and copy out what they keep. SetUp makes
// the WebRTC factory and starts the server on a fresh state folder; stop() and start() may be
// called again in a test to restart it on the same folder.
class sfu_rooms : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rtc = start_rtc_factory();
    ASSERT_TRUE(rtc) << rtc.error();
    rtc_ = std::move(*rtc);
    start();
  }
  void TearDown() override { stop(); }

  // Makes the server before the thread exists, so a failed start leaves server_ empty and no
  // thread to join. The default ping settings are the ones the join test expects to be announced.
  void start(PingSettings ping = {}) {
    // An io_context that was stopped stays stopped: without this, run() would return at once when
    // a test starts the server a second time. On the first start it changes nothing.
    io_.restart();
    // Port 0 names no port of the test's own, so tests ask server_->port() for the real one. On a
    // folder that was used before, the server comes back on its earlier port.
    auto server = SfuServer::start(io_, SfuOptions{.state_dir = state_dir_, .port = 0, .ping = ping});
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    // Taken before the thread starts, because run() returns as soon as it finds no work, and the
    // server would then be left without a thread.
    guard_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
  }

  // Ends in a fixed order: participants close while the io thread still runs, then the server
  // stops, then the loop ends, and the objects its handlers may touch go last, once the thread is
  // joined.
  void stop() {
    // TearDown runs even when SetUp failed, and then there is neither server nor thread. It also
    // makes a second stop() harmless.
    if (!server_) return;
    on_io(io_, [this] {
      for (auto& client : clients_) client->close();
    });
    server_->stop();
    guard_.reset();
    // Leaves the io thread a moment to carry out the closes begun above. stop() on the next line
    // makes run() return without handling what is still queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    io_.stop();
    // Joined before anything is freed, and needed in any case: assigning a new thread over one
    // still joinable in a later start() would end the program.
    thread_.join();
    clients_.clear();
    server_.reset();
  }

  // Read from the state folder at each call, so it needs a server that has started there once and
  // written its key. The result is dereferenced without a check.
  crypto::Bytes key() { return *testbed::livekit_secret(state_dir_); }

  // A token with claims the test spells out, good for ten minutes. It grants data and subscription
  // but says nothing of publishing tracks; tests about tracks use minted_token instead. The
  // attributes default to an empty object, not null, and become the participant's attributes at
  // joining.
  std::string token(std::string_view room, std::string_view identity, bool may_update = true,
                    nlohmann::ordered_json attributes = nlohmann::ordered_json::object()) {
    return testbed::livekit_signed_claims(key(), {{"sub", identity},
                                                  {"name", fmt::format("{} name", identity)},
                                                  {"exp", unix_now() + 600},
                                                  {"attributes", std::move(attributes)},
                                                  {"video",
                                                   {{"room", room},
                                                    {"roomJoin", true},
                                                    {"canPublishData", true},
                                                    {"canSubscribe", true},
                                                    {"canUpdateOwnMetadata", may_update}}}});
  }

  // Kept in clients_ as well as returned, so stop() can close the participant even after the test
  // has let go of its own pointer.
  std::shared_ptr<RoomClient> client() {
    auto made = std::make_shared<RoomClient>(io_, rtc_);
    clients_.push_back(made);
    return made;
  }

  // Joined, subscribed and publishing.
  std::shared_ptr<RoomClient> join(std::string_view room, std::string_view identity, bool may_update = true,
                                   nlohmann::ordered_json attributes = nlohmann::ordered_json::object()) {
    return join_with(token(room, identity, may_update, attributes));
  }
  // Expects the upgrade (101), then starts publishing and waits for both the join answer and open
  // channels. The checks are EXPECT because ASSERT cannot be used in a function that returns a
  // value; the participant is returned even when it did not get ready.
  std::shared_ptr<RoomClient> join_with(const std::string& access_token) {
    auto c = client();
    EXPECT_EQ(c->connect(server_->port(), "/rtc?access_token=" + access_token), 101u);
    c->publish();
    EXPECT_TRUE(wait_for(io_, [c] { return c->joined && c->ready(); })) << "a participant did not get ready";
    return c;
  }

  HttpResult https(std::string method, std::string_view path, std::optional<nlohmann::json> body = std::nullopt,
                   std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    // A real HTTPS request from the test's thread, which blocks until the answer comes, so it must
    // not be made on the io thread that has to serve it. The certificate is read from the state
    // folder at each call and given as the one to trust.
    return testbed::testing::http_call(
        HttpCall{.method = std::move(method),
                 .url = fmt::format("https://127.0.0.1:{}{}", server_->port(), path),
                 .body = body ? std::optional<std::string>(body->dump()) : std::nullopt,
                 .headers = std::move(headers),
                 .trusted_certificate_pem = core::read_file_text(state_dir_ / "cert.pem").value_or("")});
  }
  // Calls the room service under a freshly signed admin token, so the age of the fixture does not
  // matter. The call's name becomes the last part of the path.
  HttpResult admin(std::string_view call, const nlohmann::json& body) {
    return https("POST", fmt::format("/twirp/livekit.RoomService/{}", call), body,
                 {"Authorization: Bearer " + testbed::livekit_admin_token(key(), std::chrono::system_clock::now())});
  }

  // The updates a client was sent, as (identity, state) pairs.
  static std::vector<std::pair<std::string, int>> updates(const RoomClient& c) {
    // Flattens updates in the order they came: one update naming two participants gives two pairs.
    // Signals of other kinds are passed over. Call it on the io thread, since it walks the live
    // list.
    std::vector<std::pair<std::string, int>> out;
    for (const auto& signal : c.signals) {
      if (!signal.has_update()) continue;
      for (const auto& p : signal.update().participants()) out.emplace_back(p.identity(), p.state());
    }
    return out;
  }

  TempDir dir_;
  // Built from dir_, so it has to be declared after it: members are initialised in the order of
  // declaration.
  std::filesystem::path state_dir_ = dir_.path() / "state";
  // Declared before the guard, the server and the participants, which hold on to it, so it is
  // destroyed after them.
  boost::asio::io_context io_{1};
  // Optional because a guard cannot be switched on again once reset; start() puts in a new one.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::shared_ptr<RtcFactory> rtc_;
  std::unique_ptr<SfuServer> server_;
  std::vector<std::shared_ptr<RoomClient>> clients_;
  std::thread thread_;
};

TEST_F(sfu_rooms, TokensAreCheckedBeforeTheUpgrade) {
  // A key of the right length that is not the server's, so the first case fails on its signature
  // and not on its shape.
  const crypto::Bytes other(32, 1);
  const nlohmann::ordered_json video = {{"room", "g1"}, {"roomJoin", true}};
  struct Case {
    std::string name;
    std::string target;
    unsigned status;
  };
  // 401 stands for a token that proves nothing: wrongly signed, expired or absent. 403 stands for
  // a good token that does not cover the request: no roomJoin, or g2 asked for with a token for
  // g1. The valid case has to stay last, because the check after the loop takes the last
  // participant made as the one that joined.
  const Case cases[] = {
      {"bad signature", "/rtc?access_token=" + testbed::livekit_signed_claims(other, {{"sub", "d-1"}, {"exp", unix_now() + 60}, {"video", video}}), 401},
      {"expired", "/rtc?access_token=" + testbed::livekit_signed_claims(key(), {{"sub", "d-1"}, {"exp", unix_now() - 1}, {"video", video}}), 401},
      {"no grant", "/rtc?access_token=" + testbed::livekit_signed_claims(key(), {{"sub", "d-1"}, {"exp", unix_now() + 60}, {"video", {{"room", "g1"}}}}), 403},
      {"wrong room", "/rtc?room=g2&access_token=" + token("g1", "d-1"), 403},
      {"no token", "/rtc", 401},
      {"valid", "/rtc?room=g1&access_token=" + token("g1", "d-1"), 101},
  };
  for (const auto& c : cases) {
    auto participant = client();
    EXPECT_EQ(participant->connect(server_->port(), c.target), c.status) << c.name;
    // /rtc/validate answers the same question without a socket.
    const auto validated = https("GET", "/rtc/validate" + c.target.substr(4));
    // Dropping the four characters of "/rtc" leaves the query, so "/rtc?room=g2" is asked again as
    // "/rtc/validate?room=g2". For the bare "/rtc" the rest is empty, which substr allows. Success
    // is 101 on the socket but 200 here; refusals carry the same number on both.
    EXPECT_EQ(validated.status, c.status == 101 ? 200 : static_cast<long>(c.status)) << c.name << ": " << validated.body;
  }
  // The join answer arrives after the upgrade, so the listing below waits for it; asked sooner, it
  // might not show the participant yet.
  EXPECT_TRUE(wait_for(io_, [&] { return clients_.back()->joined; }));
  const auto rooms = https("GET", "/_test/sfu/rooms").json();
  ASSERT_EQ(rooms["rooms"].size(), 1u) << rooms;
  EXPECT_EQ(rooms["rooms"][0]["participants"].size(), 1u) << "only the valid token joined: " << rooms;

  ASSERT_EQ(https("POST", "/_test/sfu/refuse", nlohmann::json{{"refuse", true}}).status, 200);
  // The token is good, so the 503 can only come from the refusal switched on above. The same
  // identity gets in once it is switched off.
  EXPECT_EQ(client()->connect(server_->port(), "/rtc?access_token=" + token("g1", "d-2")), 503u);
  ASSERT_EQ(https("POST", "/_test/sfu/refuse", nlohmann::json{{"refuse", false}}).status, 200);
  EXPECT_EQ(client()->connect(server_->port(), "/rtc?access_token=" + token("g1", "d-2")), 101u);
}

TEST_F(sfu_rooms, JoinAnswerAndParticipantUpdates) {
  auto ada = join("g1", "d-ada", true, {{"active", "1"}});
  auto bob = join("g1", "d-bob");
  // Both join answers are copied in one visit to the io thread, so the comparisons below work on
  // values nothing else can change.
  const auto [bob_join, ada_sid] = on_io(io_, [&] { return std::pair(bob->join, ada->join.participant().sid()); });
  EXPECT_EQ(bob_join.room().name(), "g1");
  EXPECT_EQ(bob_join.participant().identity(), "d-bob");
  EXPECT_EQ(bob_join.participant().name(), "d-bob name");
  // Five and fifteen seconds are what the server announces when started with default ping
  // settings, as SetUp does.
  EXPECT_EQ(bob_join.ping_interval(), 5);
  EXPECT_EQ(bob_join.ping_timeout(), 15);
  // The join answer lists those already there, without the newcomer, and carries the attributes
  // ada's token gave her.
  ASSERT_EQ(bob_join.other_participants_size(), 1);
  EXPECT_EQ(bob_join.other_participants(0).identity(), "d-ada");
  EXPECT_EQ(bob_join.other_participants(0).sid(), ada_sid);
  EXPECT_EQ(bob_join.other_participants(0).attributes().at("active"), "1");
  EXPECT_TRUE(wait_for(io_, [&] { return !updates(*ada).empty(); }));
  // Exactly one update: ada is told of bob when he is ACTIVE, and of nobody else, not even
  // herself.
  EXPECT_EQ(on_io(io_, [&] { return updates(*ada); }),
            (std::vector<std::pair<std::string, int>>{{"d-bob", livekit::ParticipantInfo::ACTIVE}}));

  // A leave is told to the others; so is a socket that just drops.
  auto carol = join("g1", "d-carol");
  livekit::SignalRequest leave;
  leave.mutable_leave()->set_reason(livekit::CLIENT_INITIATED);
  // bob says goodbye in the protocol while carol cuts her socket without a word; ada has to learn
  // of both.
  bob->send(leave);
  carol->drop();
  // Four in all: bob active, carol active, and one DISCONNECTED for each of the two.
  EXPECT_TRUE(wait_for(io_, [&] { return updates(*ada).size() == 4; })) << ::testing::PrintToString(on_io(io_, [&] { return updates(*ada); }));
  const auto seen = on_io(io_, [&] { return updates(*ada); });
  // The place of carol's arrival is certain, since it came before either departure. The departures
  // travel on different connections and may come in either order, so they are searched for.
  EXPECT_EQ(seen[1], Seen("d-carol", livekit::ParticipantInfo::ACTIVE));
  EXPECT_TRUE(std::find(seen.begin(), seen.end(), Seen("d-bob", livekit::ParticipantInfo::DISCONNECTED)) != seen.end());
  EXPECT_TRUE(std::find(seen.begin(), seen.end(), Seen("d-carol", livekit::ParticipantInfo::DISCONNECTED)) != seen.end());
  const auto rooms = https("GET", "/_test/sfu/rooms").json();
  ASSERT_EQ(rooms["rooms"][0]["participants"].size(), 1u) << rooms;
  EXPECT_EQ(rooms["rooms"][0]["participants"][0]["identity"], "d-ada");
}

TEST_F(sfu_rooms, ForwardsUnderTheSendersNameToTheNamedOnes) {
  auto ada = join("g1", "d-ada");
  auto bob = join("g1", "d-bob");
  auto carol = join("g1", "d-carol");
  // Shares the server but not the room, to show that a packet for everybody stops at the room's
  // edge.
  auto elsewhere = join("g2", "d-dan");
  const std::string ada_sid = on_io(io_, [&] { return ada->join.participant().sid(); });

  livekit::DataPacket to_bob;
  to_bob.set_participant_identity("d-carol");  // forged: the server says who sent it
  to_bob.set_participant_sid("PA_forged");
  to_bob.add_destination_identities("d-bob");
  to_bob.mutable_user()->set_payload("for bob");
  ASSERT_TRUE(ada->send_data("_reliable", to_bob));
  livekit::DataPacket to_all;
  to_all.mutable_user()->set_payload("for all");
  ASSERT_TRUE(ada->send_data("_reliable", to_all));
  livekit::DataPacket lossy;
  lossy.mutable_user()->set_payload("typing");
  ASSERT_TRUE(ada->send_data("_lossy", lossy));

  // bob is due three packets, one of them addressed to him alone, and carol two. The counts are
  // lower bounds here; the exact lists are compared below.
  ASSERT_TRUE(wait_for(io_, [&] { return bob->data.size() >= 3 && carol->data.size() >= 2; }));
  const auto [bob_got, carol_got, ada_got, dan_got] =
      on_io(io_, [&] { return std::tuple(bob->data, carol->data, ada->data.size(), elsewhere->data.size()); });
  // The two channels are not ordered with each other; each channel is in itself.
  auto payloads = [](const std::vector<Received>& got, std::string_view label) {
    // Picks one channel's payloads in the order they came, so each channel's order can be checked
    // by itself.
    std::vector<std::string> out;
    for (const auto& g : got) {
      if (g.label == label) out.push_back(g.packet.user().payload());
    }
    return out;
  };
  EXPECT_EQ(payloads(bob_got, "_reliable"), (std::vector<std::string>{"for bob", "for all"}));
  EXPECT_EQ(payloads(bob_got, "_lossy"), (std::vector<std::string>{"typing"})) << "the reliability it was sent with";
  for (const auto& got : bob_got) {
    EXPECT_EQ(got.packet.participant_identity(), "d-ada");
    EXPECT_EQ(got.packet.participant_sid(), ada_sid);
    // The kind is left unset in the packets ada sent, so what arrives is judged against the
    // channel label it arrived on.
    EXPECT_EQ(got.packet.kind(), got.label == "_lossy" ? livekit::DataPacket::LOSSY : livekit::DataPacket::RELIABLE);
  }
  // Ordered on the reliable channel: carol's first packet there is the one for everybody.
  EXPECT_EQ(payloads(carol_got, "_reliable"), (std::vector<std::string>{"for all"}));
  EXPECT_EQ(payloads(carol_got, "_lossy"), (std::vector<std::string>{"typing"}));
  EXPECT_EQ(ada_got, 0u) << "nothing comes back to the sender";
  EXPECT_EQ(dan_got, 0u) << "nothing crosses rooms";
}

TEST_F(sfu_rooms, ReliablePacketsWaitForAChannelStillOpening) {
  auto bob = client();
  // Has to come before connect: holding the offer keeps the data channels from opening while the
  // signalling side joins as usual.
  bob->hold_offer();
  ASSERT_EQ(bob->connect(server_->port(), "/rtc?access_token=" + token("g1", "d-bob")), 101u);
  // Waits for the join alone. join() would wait for open channels as well, which cannot happen
  // while the offer is held.
  ASSERT_TRUE(wait_for(io_, [&] { return bob->joined; }));
  // bob is in the room but his channels are not open: the packets wait for them.
  for (const char* text : {"first", "second"}) {
    const auto sent = https("POST", "/_test/sfu/send", nlohmann::json{{"room", "g1"}, {"payload", text}});
    // bob counts as a recipient because he is in the room, but nothing counts as delivered while
    // his channels are closed.
    EXPECT_EQ(sent.json(), nlohmann::json({{"delivered", false}, {"recipients", 1}})) << sent.body;
  }
  https("POST", "/_test/sfu/send", nlohmann::json{{"room", "g1"}, {"payload", "lost"}, {"reliable", false}});
  // Takes the first participant of the first room without searching, which holds because bob is
  // alone on this server. It must not be called inside on_io or wait_for, since the server needs
  // that thread to answer.
  const auto held_for_bob = [&] { return https("GET", "/_test/sfu/rooms").json()["rooms"][0]["participants"][0]["data_held"]; };
  EXPECT_EQ(held_for_bob(), 2) << "the two reliable packets wait; the lossy one is gone";
  bob->release_offer();
  ASSERT_TRUE(wait_for(io_, [&] { return bob->data.size() >= 2; }));
  EXPECT_EQ(held_for_bob(), 0);
  // Two packets are already there, so this wait gives a third, unwanted one the time to show
  // itself before the exact count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto got = on_io(io_, [&] { return bob->data; });
  ASSERT_EQ(got.size(), 2u) << "a lossy packet does not wait";
  EXPECT_EQ(got[0].packet.user().payload(), "first");
  EXPECT_EQ(got[1].packet.user().payload(), "second");
}

TEST_F(sfu_rooms, AttributeUpdatesNeedTheGrant) {
  auto ada = join("g1", "d-ada");
  auto bob = join("g1", "d-bob", true, {{"active", "1"}});
  // Joined without the right to update her own metadata, otherwise like the others.
  auto eve = join("g1", "d-eve", false);
  livekit::SignalRequest away;
  (*away.mutable_update_metadata()->mutable_attributes())["active"] = "0";
  bob->send(away);
  // Looks for the value 0, not just for an update about bob, because ada may already hold one from
  // his joining with 1. The contains test comes first since at() throws on a missing key.
  ASSERT_TRUE(wait_for(io_, [&] {
    for (const auto& s : ada->signals) {
      if (!s.has_update()) continue;
      for (const auto& p : s.update().participants()) {
        if (p.identity() == "d-bob" && p.attributes().contains("active") && p.attributes().at("active") == "0") return true;
      }
    }
    return false;
  }));
  livekit::SignalRequest forbidden;
  (*forbidden.mutable_update_metadata()->mutable_attributes())["active"] = "0";
  // The number comes back in the answer, so the refusal can be tied to this request.
  forbidden.mutable_update_metadata()->set_request_id(7);
  eve->send(forbidden);
  ASSERT_TRUE(wait_for(io_, [&] {
    return std::any_of(eve->signals.begin(), eve->signals.end(), [](const auto& s) { return s.has_request_response(); });
  }));
  // The search cannot come up empty: the wait above ended on such a signal, and signals are not
  // removed in between. The answer is copied out before the io thread goes on.
  const auto response = on_io(io_, [&] {
    return std::find_if(eve->signals.begin(), eve->signals.end(), [](const auto& s) { return s.has_request_response(); })
        ->request_response();
  });
  EXPECT_EQ(response.request_id(), 7u);
  EXPECT_EQ(response.reason(), livekit::RequestResponse::NOT_ALLOWED);
  // The room's own listing settles it: bob's accepted change is stored and eve's refused one left
  // nothing behind.
  const auto participants = admin("ListParticipants", {{"room", "g1"}}).json()["participants"];
  ASSERT_EQ(participants.size(), 3u) << participants;
  for (const auto& p : participants) {
    if (p["identity"] == "d-bob") { EXPECT_EQ(p["attributes"], nlohmann::json({{"active", "0"}})); }
    if (p["identity"] == "d-eve") {
      EXPECT_EQ(p["attributes"], nlohmann::json::object()) << "refused, unchanged";
    }
  }
}

TEST_F(sfu_rooms, AdminCallsUnderTheSharedKey) {
  auto ada = join("g1", "d-ada");
  auto bob = join("g1", "d-bob");
  auto dan = join("g2", "d-dan");
  // Sent in the service's name: for an admin call the identity in the body is shown as the sender,
  // while a participant's own claim is overwritten. The payload travels as base64 and arrives as
  // the bytes it stands for.
  const auto sent = admin("SendData", {{"room", "g1"},
                                       {"data", api::base64_encode(crypto::as_bytes(std::string_view(R"({"type":"x"})")))},
                                       {"identity", "venlox-ds"},
                                       {"destination_identities", {"d-ada"}}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.json(), nlohmann::json({{"delivered", true}, {"recipients", 1}}));
  ASSERT_TRUE(wait_for(io_, [&] { return !ada->data.empty(); }));
  const auto got = on_io(io_, [&] { return ada->data[0].packet; });
  EXPECT_EQ(got.participant_identity(), "venlox-ds");
  EXPECT_EQ(got.user().payload(), R"({"type":"x"})");
  // ada's packet has arrived by now, and bob, who is in the same room but not named as a
  // destination, has nothing.
  EXPECT_EQ(on_io(io_, [&] { return bob->data.size(); }), 0u);

  const auto nobody = admin("SendData", {{"room", "empty-room"}, {"data", "eA=="}});
  // A room with nobody in it is an ordinary answer with zero recipients, not an error.
  EXPECT_EQ(nobody.json(), nlohmann::json({{"delivered", false}, {"recipients", 0}}));

  const auto rooms = admin("ListRooms", nlohmann::json::object()).json()["rooms"];
  ASSERT_EQ(rooms.size(), 2u) << rooms;
  // Gathered into a map, so the order in which the server lists rooms does not matter.
  std::map<std::string, int> counts;
  for (const auto& r : rooms) counts[r["name"]] = r["num_participants"];
  EXPECT_EQ(counts, (std::map<std::string, int>{{"g1", 2}, {"g2", 1}}));
  std::set<std::string> identities;
  // Kept in a variable of its own: a loop over a part of a temporary would go on reading after the
  // temporary is gone.
  const auto listed = admin("ListParticipants", {{"room", "g1"}}).json();
  for (const auto& p : listed["participants"]) identities.insert(p["identity"]);
  EXPECT_EQ(identities, (std::set<std::string>{"d-ada", "d-bob"}));

  // Only with the shared key's admin grant.
  EXPECT_EQ(https("POST", "/twirp/livekit.RoomService/ListRooms", nlohmann::json::object()).status, 401);
  // The signature is good but the grant is a participant's, hence 403. No token at all, above, and
  // an admin token under a foreign key, below, are both 401.
  EXPECT_EQ(https("POST", "/twirp/livekit.RoomService/ListRooms", nlohmann::json::object(),
                  {"Authorization: Bearer " + token("g1", "d-ada")})
                .status,
            403);
  const crypto::Bytes other(32, 3);
  EXPECT_EQ(https("POST", "/twirp/livekit.RoomService/ListRooms", nlohmann::json::object(),
                  {"Authorization: Bearer " + testbed::livekit_admin_token(other, std::chrono::system_clock::now())})
                .status,
            401);
}

TEST_F(sfu_rooms, TestControlsSendAndDrop) {
  auto ada = join("inbox-u-ada", "d-ada");
  const auto sent = https("POST", "/_test/sfu/send",
                          nlohmann::json{{"room", "inbox-u-ada"}, {"payload", {{"type", "profile_changed"}}}});
  // The payload is given as a JSON object here and reaches ada as its text; the test of held
  // packets passes plain strings, which arrive as they are.
  EXPECT_EQ(sent.json(), nlohmann::json({{"delivered", true}, {"recipients", 1}})) << sent.body;
  ASSERT_TRUE(wait_for(io_, [&] { return !ada->data.empty(); }));
  EXPECT_EQ(on_io(io_, [&] { return ada->data[0].packet.participant_identity(); }), "venlox-ds");
  EXPECT_EQ(on_io(io_, [&] { return ada->data[0].packet.user().payload(); }), R"({"type":"profile_changed"})");

  EXPECT_EQ(https("POST", "/_test/sfu/close").json(), nlohmann::json({{"closed", 1}}));
  // Waits for the end to reach ada before asking for the rooms. With its last participant gone the
  // room is no longer listed, so the answer is an empty array and not a room with nobody in it.
  EXPECT_TRUE(wait_for(io_, [&] { return ada->ended(); }));
  EXPECT_EQ(https("GET", "/_test/sfu/rooms").json(), nlohmann::json({{"rooms", nlohmann::json::array()}}));
}

TEST_F(sfu_rooms, PingsAreAnsweredAndSilenceEndsTheParticipant) {
  // SetUp started the server with the default settings, under which silence would take 15 seconds
  // to show, so it is started again with short ones.
  stop();
  start(PingSettings{.interval_seconds = 1, .timeout_seconds = 2});
  auto ada = join("g1", "d-ada");
  auto bob = join("g1", "d-bob");
  livekit::SignalRequest ping;
  ping.mutable_ping_req()->set_timestamp(424242);
  // ada keeps pinging; bob says nothing after joining.
  for (int i = 0; i < 5; ++i) {
    // Five pings 800 ms apart cover about four seconds, twice the timeout of two. Each gap is well
    // under the timeout, so ada stays while bob runs out of time.
    ada->send(ping);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
  }
  const auto pongs = on_io(io_, [&] {
    int n = 0;
    // Adds one for each pong that carries the timestamp sent, so a pong for anything else is not
    // counted. At least four are asked for, which leaves room for the last answer to be on its
    // way.
    for (const auto& s : ada->signals) n += s.has_pong_resp() && s.pong_resp().last_ping_timestamp() == 424242;
    return n;
  });
  EXPECT_GE(pongs, 4);
  EXPECT_TRUE(wait_for(io_, [&] { return bob->ended(); }));
  // Read after bob's end was seen, which shows that the timeout strikes the silent participant and
  // leaves the other in place.
  EXPECT_FALSE(on_io(io_, [&] { return ada->ended(); }));
  const auto seen = on_io(io_, [&] { return updates(*ada); });
  EXPECT_TRUE(std::find(seen.begin(), seen.end(), Seen("d-bob", livekit::ParticipantInfo::DISCONNECTED)) != seen.end());
}

// A token as the delivery service mints it: voice tokens grant publishing tracks, realtime
// ones do not.
std::string minted_token(const crypto::Bytes& key, std::string_view room, std::string_view identity, std::string_view kind) {
  // Goes through the code that issues tokens instead of writing the claims out as token() does, so
  // the track tests depend on what each kind is granted there.
  return testbed::livekit_access_token(key, testbed::RoomGrant{.room = std::string(room),
                                                               .identity = std::string(identity),
                                                               .name = std::string(identity),
                                                               .kind = std::string(kind),
                                                               .issued_at = std::chrono::system_clock::now()});
}

// The cid is the publisher's own name for the track; the server answers with it and adds a sid, by
// which the track is known from then on.
livekit::SignalRequest add_track_request(std::string_view cid, livekit::TrackType type, livekit::TrackSource source) {
  livekit::SignalRequest request;
  auto* add = request.mutable_add_track();
  add->set_cid(std::string(cid));
  add->set_name(std::string(cid));
  add->set_type(type);
  add->set_source(source);
  // Anything that is not audio is announced as VP8. The request is signalling only: these tests
  // send no media after it.
  add->add_simulcast_codecs()->set_codec(type == livekit::AUDIO ? "audio/opus" : "video/vp8");
  return request;
}

// The first signal of `c` that `wanted` accepts, waited for.
template <class Pred>
std::optional<livekit::SignalResponse> signal_where(boost::asio::io_context& io, const RoomClient& c, Pred wanted) {
  // Searches from the first signal ever received, so one that came before the call counts too, and
  // asking twice with the same condition gives the same signal. To catch a later one, the
  // condition must tell it apart from earlier ones. The result is a copy, and is empty when the
  // wait ran out, so callers check it before use.
  std::optional<livekit::SignalResponse> found;
  wait_for(io, [&] {
    for (const auto& s : c.signals) {
      if (wanted(s)) {
        found = s;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Whether an update names `identity` with a track of `track_sid` muted as `muted`.
bool shows_track(const livekit::SignalResponse& s, std::string_view identity, std::string_view track_sid, bool muted) {
  // Both the sid and the mute state have to match, which lets a test wait for the change itself:
  // an earlier update showing the same track with the other state does not satisfy it.
  if (!s.has_update()) return false;
  for (const auto& p : s.update().participants()) {
    if (p.identity() != identity) continue;
    for (const auto& t : p.tracks()) {
      if (t.sid() == track_sid && t.muted() == muted) return true;
    }
  }
  return false;
}

TEST_F(sfu_rooms, TracksNeedThePublishGrantAndTheirMuteReachesTheOthers) {
  auto ada = join_with(minted_token(key(), "call-1", "d-ada", "voice"));
  auto bob = join_with(minted_token(key(), "call-1", "d-bob", "voice"));
  // A realtime token lets her join and receive but not publish.
  auto eve = join_with(minted_token(key(), "call-1", "d-eve", "realtime"));
  ada->send(add_track_request("mic-1", livekit::AUDIO, livekit::MICROPHONE));
  const auto published = signal_where(io_, *ada, [](const auto& s) { return s.has_track_published(); });
  ASSERT_TRUE(published);
  EXPECT_EQ(published->track_published().cid(), "mic-1");
  // Taken from the server's answer, since the sid is chosen there and cannot be foreseen.
  const std::string track_sid = published->track_published().track().sid();
  EXPECT_TRUE(track_sid.starts_with("TR_")) << track_sid;
  EXPECT_TRUE(signal_where(io_, *bob, [&](const auto& s) { return shows_track(s, "d-ada", track_sid, false); }));

  // Publishing again under the same id, or without the grant, is refused by name.
  ada->send(add_track_request("mic-1", livekit::AUDIO, livekit::MICROPHONE));
  eve->send(add_track_request("eve-mic", livekit::AUDIO, livekit::MICROPHONE));
  const auto refused = signal_where(io_, *eve, [](const auto& s) { return s.has_request_response(); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->request_response().reason(), livekit::RequestResponse::NOT_ALLOWED);
  EXPECT_EQ(refused->request_response().add_track().cid(), "eve-mic");
  // ada's first request was answered with track_published, so the first request_response she has
  // belongs to the repeated one.
  const auto twice = signal_where(io_, *ada, [](const auto& s) { return s.has_request_response(); });
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->request_response().reason(), livekit::RequestResponse::INVALID_REQUEST);

  livekit::SignalRequest mute;
  mute.mutable_mute()->set_sid(track_sid);
  mute.mutable_mute()->set_muted(true);
  ada->send(mute);
  // bob already has an update showing this track unmuted, so only a new one with muted set can end
  // this wait.
  EXPECT_TRUE(signal_where(io_, *bob, [&](const auto& s) { return shows_track(s, "d-ada", track_sid, true); }));
  const auto tracks = https("GET", "/_test/sfu/tracks").json()["tracks"];
  // One track in all: neither the repeated request nor eve's refused one left anything in the
  // list.
  ASSERT_EQ(tracks.size(), 1u) << tracks;
  EXPECT_EQ(tracks[0]["publisher"], "d-ada");
  EXPECT_EQ(tracks[0]["sid"], track_sid);
  EXPECT_EQ(tracks[0]["kind"], "audio");
  EXPECT_EQ(tracks[0]["source"], "microphone");
  EXPECT_EQ(tracks[0]["muted"], true);
  std::set<std::string> subscribers;
  for (const auto& sub : tracks[0]["subscribers"]) subscribers.insert(sub["identity"]);
  // eve's missing publish grant does not keep her from receiving, and the publisher is not listed
  // as a subscriber to herself.
  EXPECT_EQ(subscribers, (std::set<std::string>{"d-bob", "d-eve"})) << "everyone else is subscribed at once";

  livekit::SignalRequest stray;
  // No track in the room has this sid, so bob's request is answered with NOT_FOUND instead of
  // being passed over in silence.
  stray.mutable_mute()->set_sid("TR_unknown");
  stray.mutable_mute()->set_muted(true);
  bob->send(stray);
  const auto not_found = signal_where(io_, *bob, [](const auto& s) { return s.has_request_response(); });
  ASSERT_TRUE(not_found);
  EXPECT_EQ(not_found->request_response().reason(), livekit::RequestResponse::NOT_FOUND);
}

TEST_F(sfu_rooms, SubscriberSettingsAndDynacastOfVideo) {
  auto ada = join_with(minted_token(key(), "call-2", "d-ada", "voice"));
  ada->send(add_track_request("cam", livekit::VIDEO, livekit::CAMERA));
  const auto published = signal_where(io_, *ada, [](const auto& s) { return s.has_track_published(); });
  ASSERT_TRUE(published);
  const std::string track_sid = published->track_published().track().sid();
  // Whether the publisher was last told that anyone receives the track (read on the io thread).
  const auto last_told = [&]() -> std::optional<bool> {
    // Keeps overwriting as it goes, so the latest word on this track wins. Empty means the
    // publisher was told nothing yet, which compares equal to neither true nor false, so waiting
    // for false really waits for a message. One codec and one quality are enough to look at here:
    // the first of each.
    std::optional<bool> told;
    for (const auto& s : ada->signals) {
      if (!s.has_subscribed_quality_update() || s.subscribed_quality_update().track_sid() != track_sid) continue;
      const auto& codecs = s.subscribed_quality_update().subscribed_codecs();
      told = !codecs.empty() && !codecs[0].qualities().empty() && codecs[0].qualities()[0].enabled();
    }
    return told;
  };
  ASSERT_TRUE(wait_for(io_, [&] { return last_told() == false; })) << "alone in the room, nobody receives it";
  auto bob = join_with(minted_token(key(), "call-2", "d-bob", "voice"));
  // bob's tokens and joining alone bring this about: he is subscribed without asking for it.
  ASSERT_TRUE(wait_for(io_, [&] { return last_told() == true; }));

  livekit::SignalRequest settings;
  settings.mutable_track_setting()->add_track_sids(track_sid);
  settings.mutable_track_setting()->set_disabled(true);
  settings.mutable_track_setting()->set_width(640);
  settings.mutable_track_setting()->set_height(360);
  bob->send(settings);
  // A subscriber who has switched the track off does not count as a receiver, so with bob as the
  // only one the publisher is told that nobody is left.
  ASSERT_TRUE(wait_for(io_, [&] { return last_told() == false; }));
  const auto tracks = https("GET", "/_test/sfu/tracks").json()["tracks"];
  ASSERT_EQ(tracks.size(), 1u);
  // Disabled and subscribed are kept apart: bob is still subscribed, with the size he asked for.
  // The frame rate was not set, and the outgoing counters are zero because no video is sent.
  EXPECT_EQ(tracks[0]["subscribers"],
            nlohmann::json::parse(R"([{"identity":"d-bob","subscribed":true,"disabled":true,"width":640,"height":360,"fps":0,"frames_out":0,"bytes_out":0}])"));

  // Enabled again but unsubscribed: still nobody; then subscribed: somebody.
  settings.mutable_track_setting()->set_disabled(false);
  // The same message as before with one field changed, so the size is sent again too. The
  // unsubscription follows on the same connection.
  bob->send(settings);
  livekit::SignalRequest unsubscribe;
  unsubscribe.mutable_subscription()->add_track_sids(track_sid);
  unsubscribe.mutable_subscription()->set_subscribe(false);
  bob->send(unsubscribe);
  // Waiting for last_told() to be false would prove nothing, since it may still be false from the
  // disabling. The listing shows when the unsubscription itself has been taken in, so it is asked
  // every 20 ms for up to 15 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  bool unsubscribed = false;
  while (!unsubscribed && std::chrono::steady_clock::now() < deadline) {
    const auto t = https("GET", "/_test/sfu/tracks").json()["tracks"];
    unsubscribed = t.size() == 1 && t[0]["subscribers"][0]["subscribed"] == false;
    if (!unsubscribed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(unsubscribed);
  // Enabled again but not subscribed, bob still does not count, so the publisher's latest word
  // must be that nobody receives the track.
  EXPECT_EQ(on_io(io_, last_told), false);
  livekit::SignalRequest subscribe = unsubscribe;
  subscribe.mutable_subscription()->set_subscribe(true);
  bob->send(subscribe);
  // Subscribing again is enough, as the track was left enabled: a receiver needs both.
  ASSERT_TRUE(wait_for(io_, [&] { return last_told() == true; }));
}

// Each end is a leave with its reason, then a WebSocket close: a connection dropped under a
// participant loses what it has not read yet, the leave with it.
TEST_F(sfu_rooms, RemovalDeletionAndDuplicateIdentityEndWithTheirReasons) {
  // Waits for the leave, then for the end of the connection, and checks that it was closed and not
  // cut. Without a leave it gives an empty result, which equals no reason, so the comparison at
  // the caller fails.
  const auto leave_reason = [&](const std::shared_ptr<RoomClient>& c) -> std::optional<int> {
    const auto leave = signal_where(io_, *c, [](const auto& s) { return s.has_leave(); });
    if (!leave) return std::nullopt;
    EXPECT_TRUE(wait_for(io_, [&] { return c->ended(); }));
    EXPECT_TRUE(on_io(io_, [&] { return c->closed_cleanly(); })) << "the connection was dropped, not closed";
    return leave->leave().reason();
  };
  auto ada = join("g1", "d-ada");
  auto bob = join("g1", "d-bob");
  auto cay = join("g2", "d-cay");
  const auto removed = https("POST", "/_test/sfu/remove", nlohmann::json{{"room", "g1"}, {"identity", "d-ada"}});
  ASSERT_EQ(removed.status, 200) << removed.body;
  // No reason was named in the request, so this is the one a removal has by default.
  EXPECT_EQ(leave_reason(ada), livekit::PARTICIPANT_REMOVED);

  // ada is already gone, so removing her again finds nobody.
  EXPECT_EQ(https("POST", "/_test/sfu/remove", nlohmann::json{{"room", "g1"}, {"identity", "d-ada"}}).status, 404);
  // bob is in the room, so the 400 comes from the unknown reason and not from a missing
  // participant. He stays, as the next step needs him.
  EXPECT_EQ(https("POST", "/_test/sfu/remove", nlohmann::json{{"room", "g1"}, {"identity", "d-bob"}, {"reason", "NO_SUCH"}}).status,
            400);
  EXPECT_EQ(https("POST", "/_test/sfu/delete-room", nlohmann::json{{"room", "nowhere"}}).status, 404);

  // The second joining under the same identity wins: the newcomer stays and the earlier connection
  // is ended.
  auto bob_again = join("g1", "d-bob");
  EXPECT_EQ(leave_reason(bob), livekit::DUPLICATE_IDENTITY);
  const auto deleted = https("POST", "/_test/sfu/delete-room", nlohmann::json{{"room", "g1"}});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  // bob_again was the last one in g1, and is told that the room was deleted, which differs from
  // being removed himself.
  EXPECT_EQ(leave_reason(bob_again), livekit::ROOM_DELETED);
  const auto rooms = https("GET", "/_test/sfu/rooms").json()["rooms"];
  ASSERT_EQ(rooms.size(), 1u) << rooms;
  EXPECT_EQ(rooms[0]["name"], "g2") << "the other room goes on";
  EXPECT_FALSE(on_io(io_, [&] { return cay->ended(); }));
}

TEST_F(sfu_rooms, ConnectionQualityEveryFewSecondsAsSet) {
  auto ada = join("g1", "d-ada");
  auto bob = join("g1", "d-bob");
  const std::string bob_sid = on_io(io_, [&] { return bob->join.participant().sid(); });
  // Empty both for signals of another kind and for quality reports that leave this participant
  // out, so neither is mistaken for a rating.
  const auto quality_of = [&](const livekit::SignalResponse& s, const std::string& sid) -> std::optional<int> {
    if (!s.has_connection_quality()) return std::nullopt;
    for (const auto& u : s.connection_quality().updates()) {
      if (u.participant_sid() == sid) return u.quality();
    }
    return std::nullopt;
  };
  // What the server reports until a test sets something else; no setting was made before this
  // point.
  EXPECT_TRUE(signal_where(io_, *ada, [&](const auto& s) { return quality_of(s, bob_sid) == livekit::EXCELLENT; }));
  ASSERT_EQ(https("POST", "/_test/sfu/quality", nlohmann::json{{"identity", "d-bob"}, {"quality", "POOR"}}).status, 200);
  // Nothing before the setting could have said POOR, so finding it anywhere in ada's signals shows
  // that the change took effect.
  EXPECT_TRUE(signal_where(io_, *ada, [&](const auto& s) { return quality_of(s, bob_sid) == livekit::POOR; }));
  EXPECT_EQ(https("POST", "/_test/sfu/quality", nlohmann::json{{"identity", "d-bob"}, {"quality", "SPLENDID"}}).status, 400);
}

TEST_F(sfu_rooms, DelayHoldsJoinAnswersForTheTimesAsked) {
  // Four seconds, for one join answer. The wait further down checks at one second, well inside
  // that time.
  const auto set = https("POST", "/_test/sfu/delay", nlohmann::json{{"ms", 4000}, {"times", 1}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.json(), nlohmann::json({{"ms", 4000}, {"times", 1}}));
  auto ada = client();
  // The upgrade itself is not held: the socket opens with 101, and the join answer that should
  // follow on it is late. client() is used because join() would wait for that answer.
  ASSERT_EQ(ada->connect(server_->port(), "/rtc?access_token=" + token("g1", "d-ada")), 101u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_FALSE(on_io(io_, [&] { return ada->joined; })) << "the join answer is held";
  EXPECT_TRUE(wait_for(io_, [&] { return ada->joined; }));
  // A negative delay and a count of zero are both refused as bad requests.
  EXPECT_EQ(https("POST", "/_test/sfu/delay", nlohmann::json{{"ms", -5}}).status, 400);
  EXPECT_EQ(https("POST", "/_test/sfu/delay", nlohmann::json{{"ms", 10}, {"times", 0}}).status, 400);
}

TEST_F(sfu_rooms, RestartKeepsThePortAndTheKey) {
  const auto port = server_->port();
  const std::string key_text = core::read_file_text(state_dir_ / testbed::kLivekitKeyFile).value_or("");
  const std::string earlier = token("g1", "d-ada");
  // The server also leaves its port and url in the state folder, where others find it; the file
  // has to agree with the running server.
  ASSERT_EQ(testbed::read_room_server(state_dir_)->port, port);
  stop();
  // Asks for port 0 again, so the earlier port can only come from what the state folder kept.
  start();
  EXPECT_EQ(server_->port(), port);
  EXPECT_EQ(core::read_file_text(state_dir_ / testbed::kLivekitKeyFile).value_or(""), key_text);
  EXPECT_EQ(testbed::read_room_server(state_dir_)->url, fmt::format("wss://127.0.0.1:{}", port));
  // The token was signed before the stop, so it passes only if the key the server checks against
  // is still the same.
  EXPECT_EQ(https("GET", "/rtc/validate?access_token=" + earlier).status, 200) << "a token from before still admits";
}

// The testbed beside its room server, on one state folder: what clients ask of the service
// about rooms is answered from the rooms themselves.
class sfu_beside_testbed : public sfu_rooms {
 protected:
  // Starts the room server first, so its key and address are in the state folder by the time the
  // testbed is made on it. Then seeds three users with a device each and the group g1, whose voice
  // channel c1 is a room of its own.
  void SetUp() override {
    sfu_rooms::SetUp();
    testbed_.emplace(state_dir_);
    testbed_->run();
    const nlohmann::json group = {
        {"group", {{"id", "g1"}, {"name", "Garden"}, {"owner_id", "u-ada"}, {"created_at", "2026-01-01T00:00:00Z"}}},
        {"channels", {{{"id", "c1"}, {"group_id", "g1"}, {"name", "voice"}, {"channel_type", "voice"}}}},
        {"members",
         {{{"user_id", "u-ada"}, {"role", "admin"}, {"joined_at", "t1"}},
          {{"user_id", "u-bob"}, {"role", "member"}, {"joined_at", "t2"}}}}};
    // carol gets a user and a device but no membership in g1. The tests rely on that: her requests
    // are properly signed, so a refusal is about the group and not about who she is.
    const auto seeded = testbed::testing::post_json(
        testbed_->http_url("/_test/ds/seed"),
        {{"users", {{{"id", "u-ada"}, {"username", "ada"}}, {{"id", "u-bob"}, {"username", "bob"}}, {{"id", "u-carol"}, {"username", "carol"}}}},
         {"devices", {ada_.seed_record(), bob_.seed_record(), carol_.seed_record()}},
         {"groups", {group}}});
    ASSERT_EQ(seeded.status, 200) << seeded.body;
  }
  void TearDown() override {
    sfu_rooms::TearDown();
    testbed_.reset();
  }
  // Signs a call as the device and puts the device's user into the body, replacing a user_id the
  // caller may have set. Where user_id means somebody else, as in a removal, signed_post is the
  // one to use.
  HttpResult ds(const testbed::testing::SigningDevice& device, std::string_view path, nlohmann::json body) {
    body["user_id"] = device.user_id;
    return testbed::testing::http_call(device.call(testbed_->http_url(""), path, body, testbed::testing::unix_now()));
  }
  nlohmann::json room_token(const testbed::testing::SigningDevice& device, std::string_view room,
                            std::string_view kind = "realtime") {
    const auto answer = ds(device, "/v1/livekit/token", {{"room", room}, {"kind", kind}, {"device_id", device.device_id}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json();
  }

  // A participant of <device>'s user in <room>, joined with a token the testbed issued.
  std::shared_ptr<RoomClient> member(const testbed::testing::SigningDevice& device, std::string_view room,
                                     std::string_view kind = "realtime") {
    // The token comes from the testbed and admits to the room server, which works because both use
    // the key in the shared state folder.
    return join_with(room_token(device, room, kind)["token"]);
  }
  // A signed call whose body is sent as it is.
  testbed::testing::HttpResult signed_post(const testbed::testing::SigningDevice& device, std::string_view path,
                                           const nlohmann::json& body) {
    return testbed::testing::http_call(device.call(testbed_->http_url(""), path, body, testbed::testing::unix_now()));
  }
  // The data packets a participant received: who put each into the room, and its text.
  std::vector<std::pair<std::string, std::string>> heard(const std::shared_ptr<RoomClient>& c) {
    // Copied on the io thread, in the order received, so a whole list can be compared at once.
    // Texts are compared as they stand, so the order of keys in an event matters.
    return on_io(io_, [c] {
      std::vector<std::pair<std::string, std::string>> out;
      for (const auto& r : c->data) out.emplace_back(r.packet.participant_identity(), r.packet.user().payload());
      return out;
    });
  }
  // True as soon as at least that many have come. It does not rule out more; the comparison with
  // heard() that follows does.
  bool hears(const std::shared_ptr<RoomClient>& c, std::size_t count) {
    return wait_for(io_, [c, count] { return c->data.size() >= count; });
  }
  // A new device's enrollment request under a session token.
  testbed::testing::HttpResult file_enrollment(std::string_view session, std::string_view request_id) {
    // Session and request id are the parts the tests vary. The expiry lies far ahead, so a refusal
    // is not about the request being too old.
    const nlohmann::json body = {{"request_id", request_id},
                                 {"new_device_ephemeral_pub", api::base64_encode(crypto::Bytes(32, 1))},
                                 {"verification_code", "ABCD2345"},
                                 {"created_at", "2026-01-01T00:00:00Z"},
                                 {"expires_at", "2099-01-01T00:00:00Z"},
                                 {"link_tag", nullptr}};
    return testbed::testing::http_call({.method = "POST",
                                        .url = testbed_->http_url("/v1/auth/enrollment-request"),
                                        .body = body.dump(),
                                        .headers = {"Content-Type: application/json",
                                                    fmt::format("X-Venlox-Session: {}", session)}});
  }
  void seed_new_device_session(std::string_view token, std::string_view device) {
    // Two entries are needed: one ties the token to ada's account, the other to the new device. A
    // session with the first alone is refused when it files a request.
    const auto seeded = testbed::testing::post_json(testbed_->http_url("/_test/ds/seed"),
                                                    {{"sessions", {{token, "u-ada"}}}, {"session_devices", {{token, device}}}});
    ASSERT_EQ(seeded.status, 200) << seeded.body;
  }

  testbed::testing::SigningDevice ada_{"u-ada", "d-ada"};
  testbed::testing::SigningDevice bob_{"u-bob", "d-bob"};
  testbed::testing::SigningDevice carol_{"u-carol", "d-carol"};
  // Optional because it has to be made in SetUp, after the room server, and not together with the
  // fixture.
  std::optional<testbed::testing::InProcessTestbed> testbed_;
};

TEST_F(sfu_beside_testbed, RelayedEventsRoomCountsAndParticipants) {
  const auto ada_token = room_token(ada_, "g1");
  EXPECT_EQ(ada_token["url"], fmt::format("wss://127.0.0.1:{}", server_->port())) << "the room server's own address";
  const auto deployment = testbed::testing::http_call({.url = testbed_->https_url("/v1/deployment"), .capture_certificate = true});
  // The deployment answer and the token answer must send a client to the same room server.
  EXPECT_EQ(deployment.json()["livekit_url"], ada_token["url"]);
  auto ada = join_with(ada_token["token"]);
  auto bob = join_with(room_token(bob_, "g1")["token"]);

  // The payload names carol as the sender while bob signs the call, to see which of the two is
  // believed.
  const auto relayed = ds(bob_, "/v1/livekit/send-data", {{"room", "g1"}, {"payload", {{"type", "message_created"}, {"sender_id", "u-carol"}}}});
  ASSERT_EQ(relayed.status, 200) << relayed.body;
  EXPECT_EQ(relayed.json(), nlohmann::json({{"ok", true}, {"delivered", true}}));
  ASSERT_TRUE(wait_for(io_, [&] { return !ada->data.empty(); }));
  const auto packet = on_io(io_, [&] { return ada->data[0].packet; });
  EXPECT_EQ(packet.participant_identity(), "venlox-ds");
  const auto event = nlohmann::json::parse(packet.user().payload());
  EXPECT_EQ(event["sender_id"], "u-bob") << "stamped from the signer, not the payload";
  EXPECT_EQ(event["sender_username"], "bob");
  // bob is in the room too: the service's packet reaches him as well.
  EXPECT_TRUE(wait_for(io_, [&] { return !bob->data.empty(); }));
  const auto nobody = ds(bob_, "/v1/livekit/send-data", {{"room", "inbox-u-carol"}, {"payload", {{"type", "dm_created"}}}});
  // The call itself succeeded, so ok is true; delivered tells that the room had nobody to hear it.
  EXPECT_EQ(nobody.json(), nlohmann::json({{"ok", true}, {"delivered", false}})) << "nobody is in that room";
  EXPECT_EQ(ds(bob_, "/v1/livekit/send-data", {{"room", "g1"}, {"payload", {{"type", "profile_changed"}}}}).status, 403)
      << "the service's own event types";

  const auto counts = ds(ada_, "/v1/livekit/room-counts", {{"rooms", {"g1", "c1", "elsewhere"}}});
  ASSERT_EQ(counts.status, 200) << counts.body;
  // Three rooms are asked about and one comes back: c1 exists but has nobody in it, and elsewhere
  // is no room at all. Both are left out instead of being given a count of zero.
  EXPECT_EQ(counts.json(), nlohmann::json({{"counts", {{{"room", "g1"}, {"count", 2}}}}}));
  const auto listed = ds(ada_, "/v1/livekit/participants", {{"room", "g1"}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::map<std::string, std::string> users;
  // A named copy, so that the list the loop walks over stays alive until the loop ends.
  const auto listed_json = listed.json();
  for (const auto& p : listed_json["participants"]) users[p["identity"]] = p["user_id"];
  // Read from the join answer, because the testbed chose the identity when it issued the token and
  // the test does not assume its form.
  const auto ada_identity = on_io(io_, [&] { return ada->join.participant().identity(); });
  const auto bob_identity = on_io(io_, [&] { return bob->join.participant().identity(); });
  EXPECT_EQ(users, (std::map<std::string, std::string>{{ada_identity, "u-ada"}, {bob_identity, "u-bob"}}));
  EXPECT_EQ(ds(carol_, "/v1/livekit/participants", {{"room", "g1"}}).status, 403);
  // The same outsider gets 403 for the list of participants but a plain 200-style answer with no
  // counts here: the room is left out as if it were not there.
  const auto carol_counts = ds(carol_, "/v1/livekit/room-counts", {{"rooms", {"g1"}}});
  EXPECT_EQ(carol_counts.json(), nlohmann::json({{"counts", nlohmann::json::array()}})) << "not her room";

  // The testbed's control port reaches the room server's controls.
  const auto rooms = testbed::testing::get(testbed_->http_url("/_test/sfu/rooms")).json();
  ASSERT_EQ(rooms["rooms"].size(), 1u) << rooms;
  EXPECT_EQ(rooms["rooms"][0]["participants"].size(), 2u);
}


// The link is put in without quotes, so the caller passes either null or a name with its quotes,
// as in "L1". Doubled braces are how fmt writes a single one. Tests compare the text as it stands,
// so the keys must keep this order.
std::string enrollment_event(std::string_view request, std::string_view device, std::string_view link) {
  return fmt::format(R"({{"type":"enrollment_requested","request_id":"{}","new_device_id":"{}","link_id":{}}})", request,
                     device, link);
}

TEST_F(sfu_beside_testbed, AFiledEnrollmentRequestIsAnnouncedInTheAccountsInbox) {
  auto ada = member(ada_, "inbox-u-ada");
  auto bob = member(bob_, "inbox-u-bob");
  seed_new_device_session("tok-new", "d-new");

  ASSERT_EQ(file_enrollment("tok-new", "R1").status, 200);
  // Waited for before the refused requests are made, so the first announcement has its place in
  // the list.
  ASSERT_TRUE(hears(ada, 1));
  // Refused, or nothing new: nothing to tell.
  EXPECT_EQ(file_enrollment("tok-unknown", "R2").status, 401);
  // Seeds a session without a device, which seed_new_device_session would have added.
  ASSERT_EQ(testbed::testing::post_json(testbed_->http_url("/_test/ds/seed"), {{"sessions", {{"tok-bare", "u-ada"}}}}).status, 200);
  EXPECT_EQ(file_enrollment("tok-bare", "R3").status, 400) << "no device registered under the session";
  EXPECT_EQ(file_enrollment("tok-new", "").status, 400);
  // Filing R1 a second time is answered like the first time, yet it must not be announced again.
  EXPECT_EQ(file_enrollment("tok-new", "R1").status, 200) << "the same request again";

  // A device that claimed ada's device link: the notice names the link.
  const crypto::Bytes claim(32, 9);
  const auto created = ds(ada_, "/v1/link/create",
                          {{"link_id", "L1"}, {"claim_verifier", api::base64_encode(crypto::hash(crypto::HashAlg::Sha256, claim))}});
  ASSERT_EQ(created.status, 200) << created.body;
  const auto claimed = testbed::testing::post_json(
      testbed_->http_url("/v1/link/claim"),
      {{"link_id", "L1"}, {"claim", api::base64_encode(claim)}, {"device_id", "d-linked"}, {"device_name", nullptr}});
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  // Filed under the session that the claim returned, which is how the service knows the device
  // d-linked and the link it came through.
  ASSERT_EQ(file_enrollment(claimed.json()["session_token"].get<std::string>(), "R4").status, 200);

  // R4 is filed last, so an announcement wrongly made for one of the requests in between would
  // stand before it and make the comparison below fail.
  ASSERT_TRUE(hears(ada, 2));
  using Heard = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(heard(ada), (Heard{{"venlox-ds", enrollment_event("R1", "d-new", "null")},
                               {"venlox-ds", enrollment_event("R4", "d-linked", "\"L1\"")}}));
  EXPECT_TRUE(heard(bob).empty()) << "another account's inbox hears nothing";
}

// The rooms hear of a change only once it is stored: a device that reacts at once, or a
// testbed restarted right then, finds the request.
TEST_F(sfu_beside_testbed, TheRequestIsStoredBeforeTheRoomsHearOfIt) {
  auto ada = member(ada_, "inbox-u-ada");
  seed_new_device_session("tok-new", "d-new");
  // The room server stalls: the testbed's publication waits on it.
  std::promise<void> release;
  // Blocks the one thread that serves the room server until the gate opens, so nothing sent to it
  // is answered meanwhile. on_io and wait_for need the same thread and must not be used before
  // release.set_value(). The future is shared so that the handler can be copied.
  boost::asio::post(io_, [gate = release.get_future().share()] { gate.wait(); });
  // Filed from another thread, since the call is expected to hang until the gate opens. No ASSERT
  // may stand between here and the release: leaving the test early would destroy this future
  // first, and that waits for the filing to finish.
  auto filing = std::async(std::launch::async, [&] { return file_enrollment("tok-new", "R1").status; });
  // Read from the testbed's database by a connection of the test's own, as a restarted testbed would.
  const auto stored = [&] {
    auto world = core::db::Connection::open(state_dir_ / "world.db");
    if (!world) return false;
    // Looks for the quoted request id in the stored text, so R1 is not found inside a longer id. A
    // failed open or query counts as not stored yet, and the loop below tries again.
    auto found = world->query_optional_integer("SELECT count(*) FROM world_sections WHERE instr(body, '\"R1\"') > 0");
    return found && *found && **found > 0;
  };
  bool stored_meanwhile = false;
  // Up to 150 tries 20 ms apart, about three seconds, ending early once the request is found.
  for (int i = 0; i < 150 && !(stored_meanwhile = stored()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Asked with no waiting time, and before the gate opens: the answer must still be outstanding
  // although the request is already in the database.
  const bool answered_meanwhile = filing.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(stored_meanwhile) << "stored while the room server still had to hear of it";
  EXPECT_FALSE(answered_meanwhile) << "the answer follows the publication";
  EXPECT_EQ(filing.get(), 200);
  ASSERT_TRUE(hears(ada, 1));
  EXPECT_EQ(heard(ada)[0].second, enrollment_event("R1", "d-new", "null"));
}

// Changes to what a user keeps on the service reach those who show it: the user's own devices
// through the inbox, a group's members through the group's room.
TEST_F(sfu_beside_testbed, ChangedSettingsAreAnnouncedToWhoShowsThem) {
  auto ada_inbox = member(ada_, "inbox-u-ada");
  auto ada_group = member(ada_, "g1");
  auto bob_group = member(bob_, "g1");
  auto bob_inbox = member(bob_, "inbox-u-bob");
  auto mute = [&](const testbed::testing::SigningDevice& who, bool muted) {
    return ds(who, "/v1/channel-mutes/set", {{"channel_id", "c1"}, {"muted", muted}}).status;
  };
  auto alias = [&](const testbed::testing::SigningDevice& who, const nlohmann::json& group, const nlohmann::json& name) {
    return ds(who, "/v1/group-aliases/set", {{"group_id", group}, {"display_name", name}, {"avatar_url", nullptr}}).status;
  };
  auto reset = [&](const testbed::testing::SigningDevice& who, std::string_view user) {
    // Here user_id is the one whose alias is reset and requester_id the one who asks. ds() would
    // write the signer over the first, so the call is signed directly.
    const nlohmann::json body = {{"requester_id", who.user_id}, {"group_id", "g1"}, {"user_id", user}};
    return testbed::testing::http_call(
               who.call(testbed_->http_url(""), "/v1/group-aliases/reset", body, testbed::testing::unix_now()))
        .status;
  };
  auto cursors = [&](std::string_view blob) {
    return ds(ada_, "/v1/read-cursors/save", {{"nonce", "bm9uY2U="}, {"blob", blob}}).status;
  };
  auto profile = [&](const nlohmann::json& username, const nlohmann::json& name) {
    return ds(ada_, "/v1/profile/update",
              {{"username", username}, {"preferred_name", name}, {"phone", nullptr}, {"avatar_url", nullptr}})
        .status;
  };
  // Each step: what it answers. Those that change nothing, or are refused, tell nobody.
  const struct {
    const char* what;
    // The calls are made while this table is being filled. A braced list is evaluated from first
    // to last, so the steps happen in the order written, and some depend on it: saying the same
    // thing again has to come after saying it once.
    long status;
  } steps[] = {
      {"ada mutes c1", mute(ada_, true)},
      {"ada mutes c1 again", mute(ada_, true)},
      {"carol, outside the group, mutes c1", mute(carol_, true)},
      {"ada names herself in g1", alias(ada_, "g1", "Ada of the garden")},
      {"the same name again", alias(ada_, "g1", "Ada of the garden")},
      {"bob resets ada's alias", reset(bob_, "u-ada")},
      {"ada resets her alias", reset(ada_, "u-ada")},
      {"ada clears an alias she no longer has", alias(ada_, nullptr, "")},
      {"ada saves her read positions", cursors("YmxvYg==")},
      {"the same positions again", cursors("YmxvYg==")},
      {"ada takes a handle someone has", profile("bob", nullptr)},
      {"ada keeps her name as it is", profile("ada", nullptr)},
      {"ada changes her shown name", profile(nullptr, "Ada Lovelace")},
      {"ada unmutes c1", mute(ada_, false)},
  };
  // One status for each step, in the same order; a step added above needs its number here.
  // Repeating a setting is answered like setting it, so the status alone does not tell whether
  // something changed. That shows in the announcements below.
  const long expected[] = {204, 204, 403, 204, 204, 403, 204, 204, 200, 200, 409, 204, 204, 204};
  for (std::size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(steps[i].status, expected[i]) << steps[i].what;

  using Heard = std::vector<std::pair<std::string, std::string>>;
  // Of the fourteen steps six change something: the first mute, the alias set and reset, the read
  // positions, the shown name and the unmute. The new name goes to inbox and group alike, so the
  // six make seven notices, four here and three in the group.
  const Heard inbox = {{"venlox-ds", R"({"type":"channel_mutes_changed"})"},
                       {"venlox-ds", R"({"type":"read_cursors_changed"})"},
                       {"venlox-ds", R"({"type":"profile_changed","user_id":"u-ada"})"},
                       {"venlox-ds", R"({"type":"channel_mutes_changed"})"}};
  const Heard group = {{"venlox-ds", R"({"type":"group_aliases_changed","group_id":"g1"})"},
                       {"venlox-ds", R"({"type":"group_aliases_changed","group_id":"g1"})"},
                       {"venlox-ds", R"({"type":"profile_changed","user_id":"u-ada"})"}};
  // Refused and repeated steps lie between those that count, and the last step is announced in the
  // inbox. A notice too many from one of them would therefore shift the lists compared below.
  ASSERT_TRUE(hears(ada_inbox, inbox.size()) && hears(ada_group, group.size()) && hears(bob_group, group.size()));
  EXPECT_EQ(heard(ada_inbox), inbox);
  EXPECT_EQ(heard(ada_group), group);
  EXPECT_EQ(heard(bob_group), group) << "the group's other members hear what concerns the group";
  EXPECT_TRUE(heard(bob_inbox).empty()) << "ada's own settings are not bob's business";
}

// A commit as the service sees it: framed for a group and an epoch, its content sealed.
std::string sealed_commit(std::string_view group_id, std::uint64_t epoch) {
  // Group and epoch are left readable so that the service can place the commit. The encrypted
  // parts are filler bytes that nobody could open, which shows that the service accepts a commit
  // without reading its content.
  grovekit::PrivateMessage sealed{.group_id = crypto::Bytes(group_id.begin(), group_id.end()),
                                  .epoch = epoch,
                                  .content_type = grovekit::ContentType::Commit,
                                  .authenticated_data = {},
                                  .encrypted_sender_data = crypto::Bytes(48, 0x5a),
                                  .ciphertext = crypto::Bytes(96, 0xa5)};
  auto bytes = grovekit::encode_mls_message(grovekit::MlsMessage{.version = {}, .body = std::move(sealed)});
  EXPECT_TRUE(bytes);
  // A failed encoding is already recorded by the check above; the empty text just lets the
  // function return.
  return bytes ? api::base64_encode(*bytes) : std::string();
}

// Every accepted commit of a group, whatever it changes, reaches the members in the group's
// room at once with the epochs it closes and opens; a refused one tells nobody.
TEST_F(sfu_beside_testbed, EveryAcceptedCommitIsAnnouncedInTheConversationsRoom) {
  const nlohmann::json home = {{"id", "g1"},
                               {"kind", "group"},
                               {"roster", {{{"user_id", "u-ada"}, {"member_since", "t1"}}, {{"user_id", "u-bob"}, {"member_since", "t2"}}}}};
  ASSERT_EQ(testbed::testing::post_json(testbed_->http_url("/_test/ds/seed"), {{"conversations", {home}}}).status, 200);
  auto ada = member(ada_, "g1");
  auto carol_inbox = member(carol_, "inbox-u-carol");
  // The epoch in the request and the one framed in the commit are made from the same number, so
  // the two agree. The sender is named as sender_id, and the body goes out through signed_post
  // without a user_id added.
  const auto submit = [&](const testbed::testing::SigningDevice& who, std::int64_t epoch) {
    return signed_post(who, "/v1/commits",
                       {{"conversation_id", "g1"}, {"generation", 0}, {"based_on_epoch", epoch}, {"sender_id", who.user_id},
                        {"commit", sealed_commit("g1", static_cast<std::uint64_t>(epoch))}, {"welcomes", nlohmann::json::array()}})
        .status;
  };
  const struct {
    const char* what;
    long status;
  } steps[] = {
      {"bob's self-update at epoch 0", submit(bob_, 0)},
      {"ada's commit on the epoch bob took", submit(ada_, 0)},
      {"carol, outside the group", submit(carol_, 1)},
      {"ada's commit at epoch 1", submit(ada_, 1)},
  };
  // Followed through: bob's commit closes epoch 0 and opens 1, so ada's at 0 comes too late and
  // conflicts. carol names the current epoch 1 and is refused for not belonging. ada's at 1 is
  // then accepted and opens 2. As above, the steps run in the order of the table.
  const long expected[] = {200, 409, 403, 200};
  for (std::size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(steps[i].status, expected[i]) << steps[i].what;

  using Heard = std::vector<std::pair<std::string, std::string>>;
  // Two accepted commits, two notices, each starting at the epoch where the one before ended: 0 to
  // 1, then 1 to 2.
  const Heard announced = {{"venlox-ds", R"({"type":"roster_changed","conversation_id":"g1","epoch_before":0,"epoch_after":1})"},
                           {"venlox-ds", R"({"type":"roster_changed","conversation_id":"g1","epoch_before":1,"epoch_after":2})"}};
  ASSERT_TRUE(hears(ada, announced.size())) << "ada heard " << heard(ada).size();
  EXPECT_EQ(heard(ada), announced);
  // carol's refused attempt brings no notice to her inbox either.
  EXPECT_TRUE(heard(carol_inbox).empty());
}

// A member taken out of a group leaves every room of the group at once, its calls included,
// with the reason the room server gives a removal; the others stay.
TEST_F(sfu_beside_testbed, ARemovedMemberIsTakenOutOfTheGroupsRooms) {
  auto ada = member(ada_, "g1");
  auto bob_notices = member(bob_, "g1");
  // c1 is a voice channel of g1, so this room belongs to the group although it has its own name.
  // bob is now in two rooms on two connections, and both have to end.
  auto bob_call = member(bob_, "c1", "voice");
  auto ada_call = member(ada_, "c1", "voice");
  // user_id is the one to be removed and requester_id the signer, so this goes through
  // signed_post.
  const auto removed = signed_post(ada_, "/v1/members/remove", {{"group_id", "g1"}, {"user_id", "u-bob"}, {"requester_id", "u-ada"}});
  ASSERT_EQ(removed.status, 204) << removed.body;
  EXPECT_EQ(signed_post(ada_, "/v1/members/remove", {{"group_id", "g1"}, {"user_id", "u-bob"}, {"requester_id", "u-ada"}}).status, 404)
      << "no longer a member";

  // Checks the reason alone. Empty when no leave arrives in time, which fails the comparison at
  // the caller.
  const auto leave_reason = [&](const std::shared_ptr<RoomClient>& c) -> std::optional<int> {
    const auto leave = signal_where(io_, *c, [](const auto& s) { return s.has_leave(); });
    if (!leave) return std::nullopt;
    return leave->leave().reason();
  };
  EXPECT_EQ(leave_reason(bob_notices), livekit::PARTICIPANT_REMOVED);
  EXPECT_EQ(leave_reason(bob_call), livekit::PARTICIPANT_REMOVED);
  const auto ada_identity = on_io(io_, [&] { return ada->join.participant().identity(); });
  const auto ada_call_identity = on_io(io_, [&] { return ada_call->join.participant().identity(); });
  const auto rooms_now = [&] {
    // Maps a room's name to the identities in it. A room without participants adds no entry, so it
    // would not show here.
    std::map<std::string, std::vector<std::string>> out;
    const nlohmann::json listed = testbed::testing::get(testbed_->http_url("/_test/sfu/rooms")).json();
    for (const auto& room : listed["rooms"]) {
      for (const auto& p : room["participants"]) out[room["name"]].push_back(p["identity"]);
    }
    return out;
  };
  // The answer leaves only once the rooms are rid of him.
  const std::map<std::string, std::vector<std::string>> staying = {{"c1", {ada_call_identity}}, {"g1", {ada_identity}}};
  // Compared at once, without waiting: a removal that went on after the answer had been sent could
  // still show bob here.
  EXPECT_EQ(rooms_now(), staying);
  // Being removed is bob's affair alone: neither ada's place in the group's room nor her call may
  // end with it.
  EXPECT_FALSE(on_io(io_, [&] { return ada->ended() || ada_call->ended(); }));
}

}  // namespace
}  // namespace venlox::sfu
