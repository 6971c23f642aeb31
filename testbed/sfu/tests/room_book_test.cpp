// The room server's rules without sockets: token checks, who receives a packet and under
// whose name, and metadata updates.
#include <gtest/gtest.h>

#include "venlox/sfu/room_book.hpp"
#include "venlox/testbed/livekit_token.hpp"
#include "venlox/testbed/room_server.hpp"

// Older clients still name senders and destinations inside the user packet; those fields are
// marked deprecated in the published definitions but must be honoured and overwritten.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace venlox::sfu {
namespace {

using Clock = std::chrono::system_clock;
// A fixed clock keeps the expiry cases independent of the day the tests run. The default expiry in
// `claims` lies 600 seconds after it.
const auto kNow = Clock::time_point(std::chrono::seconds(1'800'000'000));

// Builds claims that pass every check unless the caller changes the video grant or the expiry. The
// subject comes back as the grant's identity, which the valid case compares.
nlohmann::ordered_json claims(nlohmann::ordered_json video, std::int64_t exp = 1'800'000'600) {
  return {{"sub", "d-00aa"}, {"name", "Ada"}, {"exp", exp}, {"attributes", {{"active", "1"}}}, {"video", std::move(video)}};
}

// The status separates two kinds of refusal: 401 when the token itself does not hold (wrong key,
// expired, unreadable, no identity) and 403 when it is genuine but lacks a room or the right to
// join. The expired case sets the expiry equal to the current time, so a token is already refused
// at the very second it names.
TEST(sfu_token_checks, RefusesWhatTheRealServerWould) {
  const crypto::Bytes key(32, 7);
  const crypto::Bytes other(32, 9);
  const nlohmann::ordered_json join = {{"room", "g1"}, {"roomJoin", true}, {"canPublishData", true}};
  struct Case {
    std::string name;
    std::string token;
    unsigned status;  // 0: admitted
  };
  const Case cases[] = {
      {"valid", testbed::livekit_signed_claims(key, claims(join)), 0},
      {"other key", testbed::livekit_signed_claims(other, claims(join)), 401},
      {"expired", testbed::livekit_signed_claims(key, claims(join, 1'800'000'000)), 401},
      {"no join grant", testbed::livekit_signed_claims(key, claims({{"room", "g1"}, {"roomJoin", false}})), 403},
      {"no video grant", testbed::livekit_signed_claims(key, {{"sub", "d-1"}, {"exp", 1'800'000'600}}), 403},
      {"no room", testbed::livekit_signed_claims(key, claims({{"roomJoin", true}})), 403},
      {"no identity", testbed::livekit_signed_claims(key, {{"exp", 1'800'000'600}, {"video", join}}), 401},
      {"garbage", "not-a-token", 401},
      {"empty", "", 401},
  };
  for (const auto& c : cases) {
    const auto grant = check_join_token(key, c.token, kNow);
    if (c.status == 0) {
      ASSERT_TRUE(grant) << c.name << ": " << grant.error().reason;
      EXPECT_EQ(grant->room, "g1");
      EXPECT_EQ(grant->identity, "d-00aa");
      EXPECT_EQ(grant->name, "Ada");
      EXPECT_EQ(grant->attributes, (std::map<std::string, std::string>{{"active", "1"}}));
      EXPECT_TRUE(grant->can_publish_data);
      // The claims never mention this right, so it has to default to off.
      EXPECT_FALSE(grant->can_update_own_metadata);
    } else {
      ASSERT_FALSE(grant) << c.name;
      EXPECT_EQ(grant.error().status, c.status) << c.name << ": " << grant.error().reason;
    }
  }
  // Both tokens are signed with the same key here, so the refusal must come from the grants and
  // not from the signature.
  EXPECT_FALSE(check_admin_token(key, testbed::livekit_signed_claims(key, claims(join)), kNow))
      << "a join token is no admin token";
  EXPECT_TRUE(check_admin_token(key, testbed::livekit_admin_token(key, kNow), kNow));
  EXPECT_EQ(check_admin_token(other, testbed::livekit_admin_token(key, kNow), kNow).error().status, 401u);
}

// Members join in the order given, so tests can address them by index. Each grant allows
// publishing data and changing one's own metadata; a test of a refusal has to take the right away
// itself.
RoomRecord room_of(std::initializer_list<const char*> identities) {
  RoomRecord room{.name = "g1", .sid = "RM_1"};
  for (const char* identity : identities) {
    JoinGrant grant{.room = "g1", .identity = identity, .can_publish_data = true, .can_update_own_metadata = true};
    room.members.push_back(member_from_grant(grant, 1000));
  }
  return room;
}

// Destinations named on the packet and inside the user part are joined into one set: `b` outside
// and `c` inside reach both. With none named, everyone but the sender receives. The comparison is
// of vectors, so the order of recipients counts too.
TEST(sfu_forwarding, OthersOrTheNamedOnesReceive) {
  const RoomRecord room = room_of({"a", "b", "c"});
  struct Case {
    std::vector<std::string> destinations;
    std::vector<std::string> old_destinations;  // inside the user packet
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{}, {}, {"b", "c"}},
      {{"c"}, {}, {"c"}},
      {{"a"}, {}, {}},  // never back to the sender
      {{"nobody"}, {}, {}},
      {{}, {"b"}, {"b"}},
      {{"b"}, {"c"}, {"b", "c"}},
  };
  for (const auto& c : cases) {
    livekit::DataPacket packet;
    for (const auto& d : c.destinations) packet.add_destination_identities(d);
    // Setting the payload makes this a user packet even in the cases that name no inner
    // destination.
    packet.mutable_user()->set_payload("x");
    for (const auto& d : c.old_destinations) packet.mutable_user()->add_destination_identities(d);
    EXPECT_EQ(recipients(room, "a", packet), c.expected) << ::testing::PrintToString(c.destinations);
  }
}

// Sender fields filled in by the client are replaced in both places, the packet and its user part,
// while the payload stays as it was. The final `false` yields the lossy kind.
TEST(sfu_forwarding, TheServerNamesTheSender) {
  livekit::DataPacket packet;
  packet.set_participant_identity("someone-else");
  packet.set_participant_sid("PA_forged");
  packet.mutable_user()->set_participant_identity("someone-else");
  packet.mutable_user()->set_payload("hi");
  stamp_sender(packet, "d-ada", "PA_ada", false);
  EXPECT_EQ(packet.participant_identity(), "d-ada");
  EXPECT_EQ(packet.participant_sid(), "PA_ada");
  EXPECT_EQ(packet.user().participant_identity(), "d-ada");
  EXPECT_EQ(packet.user().participant_sid(), "PA_ada");
  EXPECT_EQ(packet.kind(), livekit::DataPacket::LOSSY);
  EXPECT_EQ(packet.user().payload(), "hi");
}

// One update goes through three situations: it changes something, it changes nothing, and it is
// refused. The version moves only in the first, so it counts real changes and not requests.
TEST(sfu_metadata, OwnAttributesUnderTheGrant) {
  RoomRecord room = room_of({"a"});
  // A reference into the room's member vector, valid as long as no member is added or removed
  // during the test.
  Member& member = room.members[0];
  member.attributes = {{"active", "1"}, {"mood", "ok"}};
  livekit::UpdateParticipantMetadata update;
  (*update.mutable_attributes())["active"] = "0";
  (*update.mutable_attributes())["mood"] = "";  // removes it
  auto changed = apply_metadata_update(member, update);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(member.attributes, (std::map<std::string, std::string>{{"active", "0"}}));
  EXPECT_EQ(member.version, 2u);
  // Applying the same update again finds `active` already at 0 and `mood` already gone. Removing a
  // missing attribute is therefore not a change, and the version stays at 2.
  auto again = apply_metadata_update(member, update);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "nothing new";
  EXPECT_EQ(member.version, 2u);

  // The update is altered to carry a new value, so the unchanged "0" below proves that the refusal
  // came before any write.
  member.grant.can_update_own_metadata = false;
  (*update.mutable_attributes())["active"] = "1";
  auto refused = apply_metadata_update(member, update);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 403u);
  EXPECT_EQ(member.attributes.at("active"), "0");
}

// The second member is the one joining. The participant count of 2 includes it, while the list of
// others leaves it out and holds just the first.
TEST(sfu_join_answer, NamesTheRoomItselfAndTheOthers) {
  RoomRecord room = room_of({"a", "b"});
  room.members[0].attributes = {{"active", "1"}};
  room.members[0].name = "Ada";
  const auto join = join_response(room, room.members[1], PingSettings{.interval_seconds = 3, .timeout_seconds = 9});
  EXPECT_EQ(join.room().name(), "g1");
  EXPECT_EQ(join.room().sid(), "RM_1");
  EXPECT_EQ(join.room().num_participants(), 2u);
  EXPECT_EQ(join.participant().identity(), "b");
  EXPECT_EQ(join.participant().sid(), room.members[1].sid);
  ASSERT_EQ(join.other_participants_size(), 1);
  EXPECT_EQ(join.other_participants(0).identity(), "a");
  EXPECT_EQ(join.other_participants(0).name(), "Ada");
  EXPECT_EQ(join.other_participants(0).attributes().at("active"), "1");
  EXPECT_EQ(join.ping_interval(), 3);
  EXPECT_EQ(join.ping_timeout(), 9);
  EXPECT_TRUE(join.subscriber_primary());
  // Two members made from otherwise equal grants still need different session ids.
  EXPECT_NE(room.members[0].sid, room.members[1].sid);
  EXPECT_TRUE(room.members[0].sid.starts_with("PA_"));
}

}  // namespace
}  // namespace venlox::sfu
