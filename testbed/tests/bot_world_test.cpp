// A group's bots at the testbed: the list for the group's admins only, the deletion (the bot's
// record, membership, roster entry and devices go), a host's revocation by an admin through
// the device revocation (the caller's own-device rule unchanged for everyone else), each
// change kept in the write log.
#include "signing_device.hpp"
#include "testbed_fixture.hpp"

namespace venlox::testbed {
namespace {

using namespace venlox::testbed::testing;
using nlohmann::json;

// One fixed time for the seeded group, host, member and roster records, so the seed does not
// depend on the clock. Signed calls take the current time from unix_now() instead.
const std::string kBotWorldWhen = "2026-01-01T00:00:00+00:00";

// An active host is seeded without a revoked_at key, not with a null one. The tests still read the
// key back as null, so they rely on the testbed to fill in what the seed leaves out.
json bot_host_record(const std::string& device, bool revoked = false) {
  json out = {{"device_id", device}, {"created_at", kBotWorldWhen}, {"last_seen", kBotWorldWhen}, {"certified", true}};
  if (revoked) out["revoked_at"] = kBotWorldWhen;
  return out;
}
json bot_group_member(const std::string& user, const std::string& role, bool is_bot = false) {
  return {{"user_id", user}, {"role", role}, {"joined_at", kBotWorldWhen}, {"is_bot", is_bot}};
}

// Each test gets a fresh testbed with two groups, so changes made in one test do not reach
// another. In g1 u-alice is the admin, u-bob a plain member and b1 a bot with hosts d1, d2 and the
// already revoked d3. In g2 u-bob is the one member and its admin. Tests send signed calls through
// call() and then compare the answer with what world() shows of the stored state.
class BotWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    testbed_.run();
    // The extra pair of braces around the bot makes "bots" an array of one object. Without it the
    // JSON library would read the key and value pairs as a single object.
    json group = {{"group", {{"id", "g1"}, {"name", "Crew"}, {"owner_id", "u-alice"}, {"created_at", kBotWorldWhen}}},
                  {"members", {bot_group_member("u-alice", "admin"), bot_group_member("u-bob", "member"), bot_group_member("b1", "member", true)}},
                  {"bots",
                   {{{"user_id", "b1"},
                     {"username", "helper"},
                     {"created_at", kBotWorldWhen},
                     {"hosts", {bot_host_record("d1"), bot_host_record("d2"), bot_host_record("d3", true)}}}}}};
    // This group seeds a bot_limit and no "bots" key: it stands for the seeded cap and for an
    // empty bot list. u-alice is left out, so she can be tested as an outsider.
    json other = {{"group", {{"id", "g2"}, {"name", "Other"}, {"owner_id", "u-bob"}, {"created_at", kBotWorldWhen}}},
                  {"members", {bot_group_member("u-bob", "admin")}},
                  {"bot_limit", 3}};
    // The bot needs entries in several places: an account, its devices, the group's member and bot
    // lists, and the conversation roster. The deletion test checks each of these except the
    // account. The revoked host d3 gets no device entry here.
    const auto seeded = post_json(
        url("/_test/ds/seed"),
        {{"accounts",
          {{{"user_id", "u-alice"}, {"identity_version", 1}},
           {{"user_id", "u-bob"}, {"identity_version", 1}},
           {{"user_id", "b1"}, {"identity_version", 1}}}},
         {"devices", {alice_.seed_record(), bob_.seed_record(), d1_.seed_record(), d2_.seed_record()}},
         {"groups", {group, other}},
         {"conversations",
          {{{"id", "g1"},
            {"kind", "group"},
            {"roster", {{{"user_id", "u-alice"}, {"member_since", kBotWorldWhen}}, {{"user_id", "b1"}, {"member_since", kBotWorldWhen}}}}}}}});
    // A fatal failure in SetUp keeps the test body from running, so no test works on a half-seeded
    // world.
    ASSERT_EQ(seeded.status, 200) << seeded.body;
  }
  std::string url(std::string_view path) { return testbed_.http_url(path); }
  // The signer and the user_id in the body are independent, which lets a test sign as one user
  // while naming another.
  HttpResult call(const SigningDevice& device, std::string_view path, const json& body) {
    return http_call(device.call(url(""), path, body, unix_now()));
  }
  json world() { return get(url("/_test/ds/world")).json(); }
  // The world is held in a local first: a loop over a part of a temporary would outlive it.
  json world_group(const std::string& id) {
    const json kept = world();
    for (const auto& g : kept["groups"])
      if (g["group"]["id"] == id) return g;
    // An unknown group gives a null value, not a failure, so callers that index into the result
    // count on the group being there.
    return nullptr;
  }
  // Looks at b1's devices alone. A false answer means either "not revoked" or "no such device",
  // while a true answer proves that the record is still there and marked.
  bool device_revoked(const std::string& device) {
    const json kept = world();
    for (const auto& d : kept["devices"])
      if (d["user_id"] == "b1" && d["device_id"] == device) return d["revoked"].get<bool>();
    return false;
  }

  // With a folder of its own: the world is read back as the testbed keeps it.
  TempDir dir_;
  // Declared after dir_ because it needs the folder's path, and so it is also destroyed before the
  // folder object.
  InProcessTestbed testbed_{dir_.path() / "state"};
  SigningDevice alice_{"u-alice", "d-alice"};
  SigningDevice bob_{"u-bob", "d-bob"};
  SigningDevice d1_{"b1", "d1"};
  SigningDevice d2_{"b1", "d2"};
};

TEST_F(BotWorld, OnlyTheGroupsAdminsReadItsBotsAndTheCapIs25UnlessSeeded) {
  const auto listed = call(alice_, "/v1/read/bots", {{"group_id", "g1"}, {"user_id", "u-alice"}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The seed of g1 names no bot_limit, so this is the default cap.
  EXPECT_EQ(listed.json()["limit"], 25);
  ASSERT_EQ(listed.json()["bots"].size(), 1u);
  // The revoked d3 is counted too: the list holds all hosts, not just the active ones.
  EXPECT_EQ(listed.json()["bots"][0]["hosts"].size(), 3u);
  EXPECT_EQ(listed.json()["bots"][0]["preferred_name"], nullptr) << "every key of the record is written";
  const auto capped = call(bob_, "/v1/read/bots", {{"group_id", "g2"}, {"user_id", "u-bob"}});
  ASSERT_EQ(capped.status, 200) << capped.body;
  EXPECT_EQ(capped.json(), json::parse(R"({"bots":[],"limit":3})"));

  struct Case {
    const SigningDevice* device;
    json body;
    int status;
  };
  // The g9 row fixes which check answers: u-alice is no member of that group either, yet an
  // unknown group gives 404 where a known group she is outside of gives 403.
  const Case cases[] = {
      {&bob_, {{"group_id", "g1"}, {"user_id", "u-bob"}}, 403},            // a member, not an admin
      {&alice_, {{"group_id", "g2"}, {"user_id", "u-alice"}}, 403},        // not a member at all
      {&alice_, {{"group_id", "g1"}, {"user_id", "u-bob"}}, 403},          // on someone else's behalf
      {&alice_, {{"group_id", "g9"}, {"user_id", "u-alice"}}, 404},
      {&alice_, {{"user_id", "u-alice"}}, 400},
  };
  for (const Case& c : cases) EXPECT_EQ(call(*c.device, "/v1/read/bots", c.body).status, c.status) << c.body.dump();
}

TEST_F(BotWorld, AnAdminDeletesABotWithItsMembershipRosterEntryAndDevices) {
  // The refusals run before the real deletion, because the empty write log checked after them is
  // the proof that they left nothing behind.
  EXPECT_EQ(call(bob_, "/v1/bots/delete", {{"bot_user_id", "b1"}, {"user_id", "u-bob"}}).status, 403);
  EXPECT_EQ(call(alice_, "/v1/bots/delete", {{"bot_user_id", "b9"}, {"user_id", "u-alice"}}).status, 404);
  EXPECT_EQ(call(alice_, "/v1/bots/delete", {{"bot_user_id", "b1"}, {"user_id", "u-bob"}}).status, 403);
  EXPECT_TRUE(world()["writes"]["bot_changes"].empty()) << "a refused deletion changes nothing";

  ASSERT_EQ(call(alice_, "/v1/bots/delete", {{"bot_user_id", "b1"}, {"user_id", "u-alice"}}).status, 204);
  const json group = world_group("g1");
  EXPECT_TRUE(group["bots"].empty());
  for (const auto& m : group["members"]) EXPECT_NE(m["user_id"], "b1");
  const json kept = world();
  for (const auto& c : kept["conversations"])
    for (const auto& r : c["roster"]) EXPECT_NE(r["user_id"], "b1");
  // The devices are marked as revoked, not erased: device_revoked() returns true only for a record
  // it finds.
  EXPECT_TRUE(device_revoked("d1"));
  EXPECT_TRUE(device_revoked("d2"));
  EXPECT_EQ(world()["writes"]["bot_changes"],
            json::parse(R"([{"path":"/v1/bots/delete","body":{"bot_user_id":"b1","user_id":"u-alice"}}])"));
  // Repeating the deletion is not treated as a success: the bot is gone, so it answers like the
  // unknown b9 above.
  EXPECT_EQ(call(alice_, "/v1/bots/delete", {{"bot_user_id", "b1"}, {"user_id", "u-alice"}}).status, 404);
  // 401 differs from the 403 given to a valid signer without the right: here the signature itself
  // is no longer accepted.
  EXPECT_EQ(call(d1_, "/v1/read/bots", {{"group_id", "g1"}, {"user_id", "b1"}}).status, 401)
      << "the deleted bot's devices no longer sign";
}

TEST_F(BotWorld, AnAdminRevokesABotsHostAndEveryoneElseKeepsTheOwnDeviceRule) {
  struct Case {
    const SigningDevice* device;
    json body;
    int status;
    json answer;  // null: not looked at
  };
  // The rows share one testbed and their order matters. d2 is first refused to u-bob, then revoked
  // by u-alice, and the repeat finds nothing left to revoke. The row with d-bob and b1 names a
  // real device under the wrong owner and gets the same not_found as an unknown one.
  const Case cases[] = {
      {&bob_, {{"device_id", "d2"}, {"user_id", "b1"}}, 403, nullptr},  // no admin of the bot's group
      {&alice_, {{"device_id", "nope"}, {"user_id", "b1"}}, 200, {{"status", "not_found"}}},
      {&alice_, {{"device_id", "d3"}, {"user_id", "b1"}}, 200, {{"status", "not_found"}}},  // revoked already
      {&alice_, {{"device_id", "d-bob"}, {"user_id", "b1"}}, 200, {{"status", "not_found"}}},
      {&alice_, {{"device_id", "d-bob"}, {"user_id", "u-bob"}}, 403, nullptr},  // a user, not a bot
      {&alice_, {{"device_id", "d2"}, {"user_id", "b1"}}, 200, {{"status", "ok"}, {"device_name", nullptr}}},
      {&alice_, {{"device_id", "d2"}, {"user_id", "b1"}}, 200, {{"status", "not_found"}}},
  };
  for (const Case& c : cases) {
    const auto answer = call(*c.device, "/v1/devices/revoke", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body.dump() << ": " << answer.body;
    if (!c.answer.is_null()) { EXPECT_EQ(answer.json(), c.answer) << c.body.dump(); }
  }
  EXPECT_TRUE(device_revoked("d2"));
  EXPECT_FALSE(device_revoked("d1"));
  // Hosts come back in seeding order, so index 0 is d1 and index 1 is d2.
  const json hosts = world_group("g1")["bots"][0]["hosts"];
  EXPECT_TRUE(hosts[0]["revoked_at"].is_null());
  EXPECT_TRUE(hosts[1]["revoked_at"].is_string());
  // Five of the seven calls answer 200, but four of those say not_found and must leave no entry.
  EXPECT_EQ(world()["writes"]["bot_changes"].size(), 1u) << "only the one revocation changed anything";
  // A bot host revoked by an admin is logged under bot_changes, not in this list as well.
  EXPECT_TRUE(world()["writes"]["device_revocations"].empty());
}

}  // namespace
}  // namespace venlox::testbed
