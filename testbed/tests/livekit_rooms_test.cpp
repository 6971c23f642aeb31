// Room access at the delivery service: tokens only for rooms the signer may join, signed
// under the key shared with the room server; participant identities told only to members of
// the identity's own room; the data relay's checks; all of it across a restart.
#include <fstream>
#include <sstream>

#include "signing_device.hpp"
#include "testbed_fixture.hpp"
#include "venlox/testbed/livekit_token.hpp"
#include "venlox/testbed/room_server.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace venlox::testbed {
namespace {

using namespace venlox::testbed::testing;
using nlohmann::json;

// The token tests call the signing and checking functions directly with a fixed key and clock. The
// fixture tests run a testbed in this process on a temporary state folder, seed users, devices and
// rooms over HTTP, and then send calls signed by one of three devices. Returned tokens are checked
// with the key file from that folder, and effects are read from the log at /_test/ds/writes.
// Seeding comes first in each fixture test, and a second start() on the same folder is the
// restart.
TEST(livekit_token_format, SignsAndVerifiesUnderTheSharedKey) {
  const crypto::Bytes key(32, 7);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const RoomGrant grant{.room = "g1", .identity = "d-0011223344556677", .name = "Ada", .kind = "realtime", .issued_at = now};
  const std::string token = livekit_access_token(key, grant);
  auto claims = verify_livekit_token(key, token, now + std::chrono::hours(1));
  ASSERT_TRUE(claims) << claims.error();
  EXPECT_EQ(claims->sub, "d-0011223344556677");
  EXPECT_EQ(claims->name, "Ada");
  // A token lives six hours from issued_at: 1'800'000'000 + 21'600 = 1'800'021'600.
  EXPECT_EQ(claims->exp, 1'800'000'000 + 6 * 3600);
  EXPECT_EQ(json(api::to_wire_json(claims->video)), json({{"room", "g1"},
                                      {"roomJoin", true},
                                      {"canPublishData", true},
                                      {"canSubscribe", true},
                                      {"canUpdateOwnMetadata", true}}));
  EXPECT_FALSE(claims->video.can_publish) << "a data room grants no media";
  // The same room under the kind "voice" differs in its video grant: it may publish media.
  // Checking it at now itself also shows that a token is valid from the moment it is issued.
  auto voice = verify_livekit_token(key, livekit_access_token(key, RoomGrant{.room = "g1",
                                                                              .identity = "d-1",
                                                                              .name = "Ada",
                                                                              .kind = "voice",
                                                                              .issued_at = now}),
                                    now);
  ASSERT_TRUE(voice);
  EXPECT_TRUE(voice->video.can_publish);

  std::string tampered = token;
  // The third character after the first dot lies in the claims part. Flipping its lowest bit
  // leaves three parts, so the check must fail on the signature and not on the shape.
  tampered[tampered.find('.') + 3] ^= 1;
  const crypto::Bytes other_key(32, 8);
  struct Case {
    std::string token;
    const crypto::Bytes* key;
    std::chrono::system_clock::time_point at;
    std::string error;
  };
  // The expiry is exclusive: at exactly now + 6 h the token is already refused. Two parts, four
  // parts and an empty text are malformed, whatever the key.
  const Case cases[] = {
      {token, &other_key, now, "bad signature"},
      {tampered, &key, now, "bad signature"},
      {token, &key, now + std::chrono::hours(6), "token expired"},
      {token, &key, now - std::chrono::minutes(1), "token not yet valid"},
      {"a.b", &key, now, "malformed token"},
      {"a.b.c.d", &key, now, "malformed token"},
      {"", &key, now, "malformed token"},
  };
  for (const auto& c : cases) {
    auto verified = verify_livekit_token(*c.key, c.token, c.at);
    ASSERT_FALSE(verified) << c.token;
    EXPECT_EQ(verified.error(), c.error) << c.token;
  }
}

// A voice grant under a fixed key, written out once by an independent HS256 signer: the
// room server reads exactly these bytes.
TEST(livekit_token_format, MatchesATokenSignedElsewhere) {
  const crypto::Bytes key(32, 7);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const RoomGrant grant{.room = "g1", .identity = "d-0011223344556677", .name = "Ada", .kind = "voice", .issued_at = now};
  // The comparison is byte for byte, so the order of the claims and the spacing of the JSON count
  // too. A reordered claim would still verify under the key but fail here.
  EXPECT_EQ(livekit_access_token(key, grant),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJpc3MiOiJ2ZW5sb3gtdGVzdGJlZCIsInN1YiI6ImQtMDAxMTIyMzM0NDU1NjY3NyIsIm5hbWUiOiJBZGEiLCJuYmYiOjE3OTk5OTk5OTAs"
            "ImV4cCI6MTgwMDAyMTYwMCwia2luZCI6InZvaWNlIiwidmlkZW8iOnsicm9vbSI6ImcxIiwicm9vbUpvaW4iOnRydWUsImNhblB1Ymxpc2hE"
            "YXRhIjp0cnVlLCJjYW5TdWJzY3JpYmUiOnRydWUsImNhblVwZGF0ZU93bk1ldGFkYXRhIjp0cnVlLCJjYW5QdWJsaXNoIjp0cnVlfX0."
            "mM0ChMPOMg019qGADz3agKBf45s8w1eZVrlBWC6o1s8");
}

TEST(livekit_token_format, IdentitiesAreOpaqueAndFresh) {
  const std::string a = opaque_participant_identity();
  const std::string b = opaque_participant_identity();
  EXPECT_NE(a, b);
  for (const auto& identity : {a, b}) {
    // Two characters of prefix and 16 hex digits make 18.
    ASSERT_EQ(identity.size(), 18u) << identity;
    EXPECT_TRUE(identity.starts_with("d-")) << identity;
    // The search starts at index 2 to pass over the "d-", whose dash is no hex digit; npos means
    // that no other character was found.
    EXPECT_EQ(identity.find_first_not_of("0123456789abcdef", 2), std::string::npos) << identity;
  }
}

class livekit_rooms : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  // The running testbed is stopped before the next one opens the same state folder. Tests call
  // this again for a restart, and url() asks the current testbed, so no address has to be kept
  // across it.
  void start() {
    testbed_.reset();
    testbed_.emplace(state_dir_);
    testbed_->run();
  }
  // Ada and Bob share the group g1 with its channel c1, and Ada and Carol share the direct
  // conversation D1. Bob and Carol have no room in common, which gives every room here someone to
  // refuse. Only Ada has a preferred name, so tests can tell it from her username.
  void seed_world() {
    // In these initializer lists a list made up only of name and value pairs becomes a JSON
    // object, and other lists become arrays. The extra pair of braces around the single channel is
    // what makes "channels" an array of one object.
    const json group = {
        {"group", {{"id", "g1"}, {"name", "Garden"}, {"owner_id", "u-ada"}, {"created_at", "2026-01-01T00:00:00Z"}}},
        {"channels", {{{"id", "c1"}, {"group_id", "g1"}, {"name", "general"}, {"channel_type", "text"}}}},
        {"members",
         {{{"user_id", "u-ada"}, {"role", "admin"}, {"joined_at", "t1"}},
          {{"user_id", "u-bob"}, {"role", "member"}, {"joined_at", "t2"}}}}};
    const json dm = {{"id", "D1"},
                     {"created_by", "u-ada"},
                     {"created_at", "2026-01-01T00:00:00Z"},
                     {"members", {{{"user_id", "u-ada"}}, {{"user_id", "u-carol"}}}}};
    const auto seeded = post_json(url("/_test/ds/seed"),
                                  {{"users",
                                    {{{"id", "u-ada"}, {"username", "ada"}, {"preferred_name", "Ada L"}},
                                     {{"id", "u-bob"}, {"username", "bob"}},
                                     {{"id", "u-carol"}, {"username", "carol"}}}},
                                   {"devices", {ada_.seed_record(), bob_.seed_record(), carol_.seed_record()}},
                                   {"groups", {group}},
                                   {"dm_channels", {dm}},
                                   {"livekit_url", "wss://127.0.0.1:7881"}});
    ASSERT_EQ(seeded.status, 200) << seeded.body;
  }
  std::string url(std::string_view path) { return testbed_->http_url(path); }
  // The body names the same user and device that sign the call, so a refusal comes from the room
  // or the kind and not from a mismatch of names.
  HttpResult token(const SigningDevice& device, std::string_view room, std::string_view kind = "realtime") {
    return http_call(device.call(url(""), "/v1/livekit/token",
                                 {{"room", room}, {"kind", kind}, {"user_id", device.user_id}, {"device_id", device.device_id}},
                                 unix_now()));
  }
  HttpResult identities(const SigningDevice& device, std::string_view room, const std::vector<std::string>& asked) {
    return http_call(device.call(url(""), "/v1/livekit/identities",
                                 {{"room", room}, {"identities", asked}, {"user_id", device.user_id}}, unix_now()));
  }
  // The file holds the key as hex text. Text that does not decode gives empty bytes, which the
  // callers notice as a wrong size or a failed check. It is read anew on each call, so a test can
  // compare the key before and after a restart.
  crypto::Bytes shared_key() {
    std::ifstream in(state_dir_ / kLivekitKeyFile);
    std::string hex;
    in >> hex;
    auto decoded = api::hex_decode(hex);
    return decoded ? crypto::Bytes(decoded->begin(), decoded->end()) : crypto::Bytes{};
  }

  TempDir dir_;
  // Built from dir_, so it has to be declared after it.
  std::filesystem::path state_dir_ = dir_.path() / "state";
  SigningDevice ada_{"u-ada", "d-ada"};
  SigningDevice bob_{"u-bob", "d-bob"};
  SigningDevice carol_{"u-carol", "d-carol"};
  // Declared last and so destroyed first: the testbed stops before the temporary folder goes.
  std::optional<InProcessTestbed> testbed_;
};

TEST_F(livekit_rooms, TokensOnlyForRoomsTheSignerMayJoin) {
  seed_world();
  struct Case {
    const SigningDevice* device;
    std::string room;
    long status;
  };
  // Membership of the group g1 also opens its channel c1, a direct conversation is open to its two
  // members, and an inbox to its own user. A room that does not exist gets the same 403 as a
  // forbidden one.
  const Case cases[] = {
      {&ada_, "g1", 200},         {&bob_, "g1", 200},         {&carol_, "g1", 403},
      {&ada_, "c1", 200},         {&carol_, "c1", 403},       {&ada_, "D1", 200},
      {&carol_, "D1", 200},       {&bob_, "D1", 403},         {&ada_, "inbox-u-ada", 200},
      {&ada_, "inbox-u-bob", 403}, {&bob_, "nowhere", 403},
  };
  for (const auto& c : cases) {
    const auto answer = token(*c.device, c.room);
    EXPECT_EQ(answer.status, c.status) << c.device->user_id << " in " << c.room << ": " << answer.body;
  }
  // Another user's name in the body is refused whatever the room.
  const auto impostor = http_call(ada_.call(url(""), "/v1/livekit/token",
                                            {{"room", "g1"}, {"kind", "realtime"}, {"user_id", "u-bob"}, {"device_id", nullptr}},
                                            unix_now()));
  // Both Ada and Bob may join g1, so the only ground for this 403 is that Ada signed while the
  // body names Bob.
  EXPECT_EQ(impostor.status, 403) << impostor.body;
}

TEST_F(livekit_rooms, TokenKindIsRealtimeOrVoice) {
  seed_world();
  // The kind is passed as JSON and not as a string so that null can be sent as well.
  auto ask = [&](const json& kind) {
    return http_call(ada_.call(url(""), "/v1/livekit/token",
                               {{"room", "g1"}, {"kind", kind}, {"user_id", "u-ada"}, {"device_id", "d-ada"}}, unix_now()));
  };
  // A null kind counts as "realtime". The names are matched exactly, so the empty string and
  // "Voice" are refused and do not fall back to a default.
  const struct {
    json kind;
    long status;
    std::string granted;
  } cases[] = {
      {"realtime", 200, "realtime"}, {"voice", 200, "voice"}, {nullptr, 200, "realtime"},
      {"video", 400, ""},            {"", 400, ""},           {"Voice", 400, ""},
  };
  for (const auto& c : cases) {
    const auto answer = ask(c.kind);
    ASSERT_EQ(answer.status, c.status) << c.kind << ": " << answer.body;
    // A refusal carries no token to look into.
    if (c.status != 200) continue;
    auto claims = verify_livekit_token(shared_key(), answer.json()["token"].get<std::string>(),
                                       std::chrono::system_clock::now());
    ASSERT_TRUE(claims) << claims.error();
    EXPECT_EQ(claims->kind, c.granted) << c.kind;
  }
  // Of the six requests three were granted, and each of those left one row.
  EXPECT_EQ(get(url("/_test/ds/writes")).json()["room_tokens"].size(), 3u) << "a refused kind issues nothing";
}

TEST_F(livekit_rooms, TokenCarriesAFreshIdentityUnderTheSharedKey) {
  seed_world();
  const auto first = token(ada_, "g1");
  const auto second = token(ada_, "g1");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["url"], "wss://127.0.0.1:7881");
  const auto key = shared_key();
  // This also rules out the empty result that shared_key gives for an unreadable file.
  ASSERT_EQ(key.size(), 32u);
  // The mask keeps just the read, write and execute bits; what is left must be 0600, as whoever
  // reads this key can sign tokens for any room.
  EXPECT_EQ(std::filesystem::status(state_dir_ / kLivekitKeyFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto claims = verify_livekit_token(key, first.json()["token"].get<std::string>(), std::chrono::system_clock::now());
  auto claims_again = verify_livekit_token(key, second.json()["token"].get<std::string>(), std::chrono::system_clock::now());
  ASSERT_TRUE(claims && claims_again);
  EXPECT_EQ(claims->name, "Ada L");
  EXPECT_EQ(claims->video.room, "g1");
  EXPECT_NE(claims->sub, claims_again->sub) << "each token is a participant of its own";
  const std::string identity = claims->sub;
  EXPECT_TRUE(identity.starts_with("d-"));

  // Members of the room learn who it is; the identity means nothing in another room.
  const auto told = identities(bob_, "g1", {identity, "d-unknown"});
  // An identity the service does not know is left out of the answer and does not fail the request,
  // so the one known identity is still told.
  ASSERT_EQ(told.status, 200) << told.body;
  EXPECT_EQ(told.json(), json({{"identities", {{{"identity", identity}, {"user_id", "u-ada"}, {"name", "Ada L"},
                                                {"kind", "realtime"}}}}}));
  const auto elsewhere = identities(ada_, "D1", {identity});
  ASSERT_EQ(elsewhere.status, 200) << elsewhere.body;
  // Ada is a member of D1, so the question itself is allowed; the list is empty because the
  // identity was issued for g1.
  EXPECT_EQ(elsewhere.json(), json({{"identities", json::array()}}));
  EXPECT_EQ(identities(carol_, "g1", {identity}).status, 403) << "not a member: told nothing";

  // The deployment document names the room server.
  EXPECT_EQ(get(url("/v1/deployment")).json()["livekit_url"], "wss://127.0.0.1:7881");

  // After a restart the key, the identities and their rooms are still there.
  start();
  // A new key at each start would make the tokens issued before it unverifiable.
  EXPECT_EQ(shared_key(), key);
  EXPECT_EQ(identities(bob_, "g1", {identity}).json()["identities"][0]["user_id"], "u-ada");
  // Bob may join c1, and it belongs to g1, yet an identity counts only in the very room its token
  // was issued for.
  EXPECT_EQ(identities(bob_, "c1", {identity}).json()["identities"], json::array());
  const auto writes = get(url("/_test/ds/writes")).json()["room_tokens"];
  ASSERT_EQ(writes.size(), 2u);
  // The rows stand in the order of issue, so the first is that of the first token.
  EXPECT_EQ(writes[0]["identity"], identity);
}

TEST_F(livekit_rooms, RelayStampsTheSignerAndKeepsServiceTypesToTheService) {
  seed_world();
  auto send = [&](const SigningDevice& device, std::string_view room, const json& payload) {
    return http_call(device.call(url(""), "/v1/livekit/send-data",
                                 {{"room", room}, {"payload", payload}, {"user_id", device.user_id}}, unix_now()));
  };
  // Bob signs, but the payload claims Ada as its sender. A token for another user's inbox is
  // refused, whereas data may be sent to one.
  const auto sent = send(bob_, "inbox-u-ada", {{"type", "dm_created"}, {"conversation_id", "D9"}, {"sender_id", "u-ada"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  // These types are refused although the payload truthfully names Bob, so it is the type alone
  // that decides.
  for (const std::string type : {"profile_changed", "history_transfer", "enrollment_requested", "bots_changed"}) {
    const auto refused = send(bob_, "inbox-u-ada", {{"type", type}, {"user_id", "u-bob"}});
    EXPECT_EQ(refused.status, 403) << type << ": " << refused.body;
  }
  // The type is allowed here, but Carol is not in g1.
  EXPECT_EQ(send(carol_, "g1", {{"type", "new_message"}}).status, 403);
  const auto log = get(url("/_test/ds/writes")).json()["sent_data"];
  // Only the first call is logged; the five refused ones left no row.
  ASSERT_EQ(log.size(), 1u) << log.dump();
  EXPECT_EQ(log[0]["payload"]["sender_id"], "u-ada") << "what was asked is kept as asked";
  // The published copy differs from the payload in two fields: sender_id becomes the signer's, and
  // sender_username is added.
  EXPECT_EQ(log[0]["published"], json({{"type", "dm_created"},
                                       {"conversation_id", "D9"},
                                       {"sender_id", "u-bob"},
                                       {"sender_username", "bob"}}));

  // A sender with a preferred name is still named by username.
  ASSERT_EQ(send(ada_, "g1", {{"type", "typing"}}).status, 200);
  const auto named = get(url("/_test/ds/writes")).json()["sent_data"];
  ASSERT_EQ(named.size(), 2u) << named.dump();
  // With no sender_id in the payload, both sender fields are added.
  EXPECT_EQ(named[1]["published"], json({{"type", "typing"}, {"sender_id", "u-ada"}, {"sender_username", "ada"}}));
}


// The rooms not hearing of a change never undoes it nor fails the request: with no room server
// ever started, and with one that has stopped.
TEST_F(livekit_rooms, ChangesStandWithoutARoomServer) {
  seed_world();
  // The enrolling device d-new has no signing key in the world, so it comes in by a session of
  // Ada's. This second seed adds to the first: Ada's signed calls below still work.
  ASSERT_EQ(post_json(url("/_test/ds/seed"), {{"sessions", {{"tok-new", "u-ada"}}}, {"session_devices", {{"tok-new", "d-new"}}}}).status, 200);
  auto mutes = [&] {
    return http_call(ada_.call(url(""), "/v1/read/channel-mutes", {{"user_id", "u-ada"}}, unix_now())).json()["channel_ids"];
  };
  auto mute = [&](bool muted) {
    return http_call(ada_.call(url(""), "/v1/channel-mutes/set", {{"user_id", "u-ada"}, {"channel_id", "c1"}, {"muted", muted}},
                               unix_now()))
        .status;
  };
  // The request is authorized by the session header and not by a signature. Its expiry lies far
  // ahead, so it still counts as pending when the list is read.
  auto enrol = [&](std::string_view request) {
    const nlohmann::json body = {{"request_id", request},       {"new_device_ephemeral_pub", api::base64_encode(crypto::Bytes(32, 1))},
                                 {"verification_code", "ABCD2345"}, {"created_at", "2026-01-01T00:00:00Z"},
                                 {"expires_at", "2099-01-01T00:00:00Z"}, {"link_tag", nullptr}};
    return http_call({.method = "POST", .url = url("/v1/auth/enrollment-request"), .body = body.dump(),
                      .headers = {"Content-Type: application/json", "X-Venlox-Session: tok-new"}})
        .status;
  };
  // The ids keep the order of the answer, and the comparisons below depend on it: R1 comes before
  // R2.
  auto pending = [&] {
    std::vector<std::string> ids;
    const auto answer = http_call(ada_.call(url(""), "/v1/read/pending-enrollments", {{"user_id", "u-ada"}}, unix_now())).json();
    for (const auto& row : answer["requests"]) ids.push_back(row["id"]);
    return ids;
  };

  // The first half runs with no room server ever started: each change is made and then read back,
  // since a good status alone would not show that it stood.
  EXPECT_EQ(mute(true), 204);
  EXPECT_EQ(mutes(), json({"c1"}));
  EXPECT_EQ(enrol("R1"), 200);

  // A room server that ran once and is gone: its kept port refuses.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto gone_port = probe.local_endpoint().port();
  // The port has to be read before this, as a closed acceptor has no local endpoint. Afterwards
  // nothing listens there, so a connection is refused at once.
  probe.close();
  ASSERT_TRUE(keep_room_server(state_dir_, gone_port));
  // The second half reverses the mute, so a change that got lost would show as c1 still being in
  // the list.
  EXPECT_EQ(mute(false), 204);
  EXPECT_EQ(mutes(), json::array());
  EXPECT_EQ(enrol("R2"), 200);
  EXPECT_EQ(pending(), (std::vector<std::string>{"R1", "R2"}));

  start();
  EXPECT_EQ(pending(), (std::vector<std::string>{"R1", "R2"})) << "kept across a restart";
}

}  // namespace
}  // namespace venlox::testbed
