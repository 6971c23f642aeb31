// The Apps of a group's bots at the testbed: members read each bot's latest approval and
// report; only an admin of the bot's group stores an approval, only as the next sequence
// number, only a record of its kind signed by the admin's device for this bot, group and
// number, and not for a blocked App hash; only an unrevoked host of the bot reports. What is
// stored is read back from the kept world.
#include <functional>

#include "signing_device.hpp"
#include "testbed_fixture.hpp"
#include "venlox/app_manifest/approval.hpp"

namespace venlox::testbed {
namespace {

using namespace venlox::testbed::testing;
using nlohmann::json;
namespace manifest = app_manifest;

const std::string kWhen = "2026-01-01T00:00:00+00:00";

json member(const std::string& user, const std::string& role, bool is_bot = false) {
  return {{"user_id", user}, {"role", role}, {"joined_at", kWhen}, {"is_bot", is_bot}};
}

// Each test gets its own directory, testbed and device keys, so nothing stored by one test reaches
// another. The tests send requests through `call` and check the effect through `kept_app`, which
// reads the service's stored world instead of trusting the answer alone.
class BotAppWorld : public ::testing::Test {
 protected:
  // A failed assertion here is fatal in SetUp, so the test body does not run against a half-seeded
  // world.
  void SetUp() override {
    testbed_.run();
    // The bot b1 appears twice, as a member with is_bot set and as an entry under bots. Its hosts
    // d1 and d2 differ only in their id and in revoked_at, which lets a test pin a refusal on the
    // revocation.
    json group = {{"group", {{"id", "g1"}, {"name", "Crew"}, {"owner_id", "u-alice"}, {"created_at", kWhen}}},
                  {"members", {member("u-alice", "admin"), member("u-bob", "member"), member("b1", "member", true)}},
                  {"bots",
                   {{{"user_id", "b1"},
                     {"username", "helper"},
                     {"created_at", kWhen},
                     {"hosts",
                      {{{"device_id", "d1"}, {"created_at", kWhen}, {"last_seen", kWhen}, {"certified", true}},
                       {{"device_id", "d2"}, {"created_at", kWhen}, {"last_seen", kWhen}, {"certified", true},
                        {"revoked_at", kWhen}}}}}}}};
    // u-carol is an admin, but of g2 only, so she stands for a caller with a valid device and no
    // place in g1.
    json other = {{"group", {{"id", "g2"}, {"name", "Other"}, {"owner_id", "u-carol"}, {"created_at", kWhen}}},
                  {"members", {member("u-carol", "admin")}}};
    const auto seeded = post_json(
        url("/_test/ds/seed"),
        {{"accounts",
          {{{"user_id", "u-alice"}, {"identity_version", 1}},
           {{"user_id", "u-bob"}, {"identity_version", 1}},
           {{"user_id", "u-carol"}, {"identity_version", 1}},
           {{"user_id", "b1"}, {"identity_version", 1}}}},
         {"devices",
          {alice_.seed_record(), bob_.seed_record(), carol_.seed_record(), d1_.seed_record(), d2_.seed_record()}},
         {"groups", {group, other}}});
    ASSERT_EQ(seeded.status, 200) << seeded.body;
  }
  std::string url(std::string_view path) { return testbed_.http_url(path); }
  // The acting user in the body's user_id is filled in by the test and not taken from the device,
  // so a test can make the two disagree.
  HttpResult call(const SigningDevice& device, std::string_view path, const json& body) {
    return http_call(device.call(url(""), path, body, unix_now()));
  }
  // Gives the first stored App entry of g1, or a JSON null when there is none yet; tests compare
  // with nullptr to show that a refused call stored nothing.
  json kept_app() {
    const json kept = get(url("/_test/ds/world")).json();
    for (const auto& g : kept["groups"])
      if (g["group"]["id"] == "g1" && !g["bot_apps"].empty()) return g["bot_apps"][0];
    return nullptr;
  }

  // An approval as alice's device signs it, changed by `change` first.
  json approval_body(std::int64_t seq, const std::function<void(manifest::AppApproval&)>& change = {},
                     const SigningDevice* signer = nullptr) {
    // These defaults make a record that is acceptable as the first approval of b1 in g1. A refusal
    // test alters one thing and leaves the rest valid, so the refusal has one cause.
    manifest::AppApproval approval{.app_hash = "app-hash-1",
                                   .approver_device_id = "d-alice",
                                   .approver_user_id = "u-alice",
                                   .bot_user_id = "b1",
                                   .group_id = "g1",
                                   .installation_id = "b1",
                                   .issued_at = unix_now(),
                                   .manifest_hash = std::string(64, 'a'),
                                   .seq = seq};
    // The change must come before signing: the signature then covers the altered field, and the
    // service has to refuse the field itself and not a broken signature.
    if (change) change(approval);
    // Another signer swaps the key alone; the record still names d-alice as approver.
    const SigningDevice& device = signer ? *signer : alice_;
    auto key = crypto::mldsa::SigningKey::from_seed(crypto::mldsa::ParameterSet::MlDsa44, device.pair.seed.view());
    return {{"bot_user_id", "b1"},
            {"seq", seq},
            {"kind", "production"},
            {"record", manifest::sign_approval(manifest::Approval{approval}, *key)},
            {"manifest", R"({"name":"echo","version":"1"})"},
            {"user_id", "u-alice"}};
  }

  // The directory is declared before the testbed because members are built in this order and
  // destroyed in reverse, so it exists for as long as the testbed uses it.
  TempDir dir_;
  InProcessTestbed testbed_{dir_.path() / "state"};
  SigningDevice alice_{"u-alice", "d-alice"};
  SigningDevice bob_{"u-bob", "d-bob"};
  SigningDevice carol_{"u-carol", "d-carol"};
  SigningDevice d1_{"b1", "d1"};
  SigningDevice d2_{"b1", "d2"};
};

TEST_F(BotAppWorld, MembersReadTheAppsOfTheGroupsBots) {
  // A null bot_user_id asks for the group's bots without a filter. b1 is listed although nothing
  // is stored for it, with null for both approval and report.
  const auto read = call(bob_, "/v1/read/bot-apps", {{"group_id", "g1"}, {"bot_user_id", nullptr}, {"user_id", "u-bob"}});
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.json(), json::parse(R"({"apps":[{"bot_user_id":"b1","approval":null,"report":null}]})"));
  // An unknown bot gives an empty list and not an error.
  const auto other_bot =
      call(bob_, "/v1/read/bot-apps", {{"group_id", "g1"}, {"bot_user_id", "b9"}, {"user_id", "u-bob"}});
  EXPECT_EQ(other_bot.json(), json::parse(R"({"apps":[]})"));
  EXPECT_EQ(call(carol_, "/v1/read/bot-apps", {{"group_id", "g1"}, {"bot_user_id", nullptr}, {"user_id", "u-carol"}}).status,
            403);
  // u-alice may read this group, but the request comes from bob's device, so the user named in the
  // body must match the device.
  EXPECT_EQ(call(bob_, "/v1/read/bot-apps", {{"group_id", "g1"}, {"bot_user_id", nullptr}, {"user_id", "u-alice"}}).status,
            403);
}

TEST_F(BotAppWorld, OnlyTheNextSignedApprovalOfAnAdminIsStored) {
  // An empty answer means that just the status is checked.
  struct Case {
    std::string why;
    const SigningDevice* caller;
    json body;
    int status;
    std::string answer;  // the body when 200
  };
  // The lambdas edit the outer body after the record was signed, while the functions passed to
  // approval_body edit the record itself. A wrong number is no HTTP error: with nothing stored the
  // latest is 0 and the next is 1, so sending 2 gives status 200 with outcome stale and latest 0.
  const Case refusals[] = {
      {"a member who is no admin", &bob_, [&] { auto b = approval_body(1); b["user_id"] = "u-bob"; return b; }(), 403, ""},
      {"a number past the next", &alice_, approval_body(2), 200, R"({"outcome":"stale","latest":0})"},
      {"a record of another kind", &alice_, [&] { auto b = approval_body(1); b["kind"] = "development"; return b; }(), 400, ""},
      {"a record for another group", &alice_, approval_body(1, [](auto& a) { a.group_id = "g2"; }), 400, ""},
      {"a record signed by another device", &alice_, approval_body(1, {}, &bob_), 400, ""},
      {"a record naming another approver", &alice_,
       approval_body(1, [](auto& a) { a.approver_device_id = "d-other"; }), 400, ""},
  };
  for (const Case& c : refusals) {
    const auto answer = call(*c.caller, "/v1/bots/app/approve", c.body);
    EXPECT_EQ(answer.status, c.status) << c.why << ": " << answer.body;
    if (!c.answer.empty()) { EXPECT_EQ(answer.json(), json::parse(c.answer)) << c.why; }
  }
  // The record is signed with number 2 and the outer number set to 1. As 1 is the expected next
  // number, the order check alone would let it through, and the mismatch is what must stop it.
  json mismatched = approval_body(2);
  mismatched["seq"] = 1;
  EXPECT_EQ(call(alice_, "/v1/bots/app/approve", mismatched).status, 400) << "the record's number must be the sent one";
  EXPECT_EQ(kept_app(), nullptr) << "nothing refused is stored";

  // The blocked hash differs from the default app-hash-1, so the good approval further down is not
  // affected by the block.
  const auto blocked = post_json(url("/_test/ds/block-app"), {{"app_hash", "app-hash-9"}});
  ASSERT_EQ(blocked.status, 200);
  const auto refused = call(alice_, "/v1/bots/app/approve", approval_body(1, [](auto& a) { a.app_hash = "app-hash-9"; }));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["error"], "app_not_available");

  // The body is built once and kept, because approval_body reads the clock on every call and a
  // second one could differ from what was stored.
  const json good = approval_body(1);
  const auto approved = call(alice_, "/v1/bots/app/approve", good);
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(approved.json(), json::parse(R"({"outcome":"approved"})"));
  const json kept = kept_app();
  ASSERT_TRUE(kept.is_object());
  EXPECT_EQ(kept["approval"]["seq"], 1);
  EXPECT_EQ(kept["approval"]["record"], good["record"]) << "stored as sent";
  EXPECT_EQ(kept["approval"]["manifest"], good["manifest"]);
  EXPECT_EQ(kept["approval"]["approver_user_id"], "u-alice");
  // Number 1 is now the latest, so the next would be 2 and the resent body is stale.
  const auto again = call(alice_, "/v1/bots/app/approve", good);
  EXPECT_EQ(again.json(), json::parse(R"({"outcome":"stale","latest":1})")) << "the same number twice";
}

TEST_F(BotAppWorld, OnlyAnUnrevokedHostOfTheBotReports) {
  const json report = {{"bot_user_id", "b1"},      {"state", "awaiting_approval"}, {"reason", "awaiting_approval"},
                       {"detail", "waits"},        {"app_hash", "app-hash-2"},     {"manifest", "{}"},
                       {"developer_key", nullptr}, {"source", nullptr},            {"user_id", "b1"}};
  // d2 belongs to b1 just as d1 does, so its revocation is what the refusal turns on.
  EXPECT_EQ(call(d2_, "/v1/bots/app/report", report).status, 403) << "a revoked host";
  // The user is changed to match alice's device; otherwise the mismatch of user and device could
  // explain the 403.
  json as_alice = report;
  as_alice["user_id"] = "u-alice";
  EXPECT_EQ(call(alice_, "/v1/bots/app/report", as_alice).status, 403) << "an admin is no host";
  EXPECT_EQ(kept_app(), nullptr);
  ASSERT_EQ(call(d1_, "/v1/bots/app/report", report).status, 204);
  const json kept = kept_app();
  ASSERT_TRUE(kept.is_object());
  // The report body carries neither device_id nor updated_at: the service fills in the calling
  // device and the time.
  EXPECT_EQ(kept["report"]["device_id"], "d1");
  EXPECT_EQ(kept["report"]["state"], "awaiting_approval");
  EXPECT_TRUE(kept["report"]["updated_at"].is_string());
  // A report creates the App entry by itself, and the approval stays null until an admin sends
  // one.
  EXPECT_EQ(kept["approval"], nullptr);
}

}  // namespace
}  // namespace venlox::testbed
