// Pairing bot hosts at the testbed: a host opens a request without an account (its end set by
// the service's clock, a taken id refused) and polls it with its secret; only an admin of the
// group finds it by its hash, one for a further host only in the bot's own group; creating a
// bot needs the open new-bot request with its key and keeps the group's cap, and makes the bot
// user, its host device and its place on the MLS roster; approving a host needs an approval
// the admin's own device signed for this request, bot, group and key, not yet ended. What the
// service keeps survives a restart.
#include <optional>

#include "signing_device.hpp"
#include "testbed_fixture.hpp"
#include "venlox/app_manifest/approval.hpp"
#include "venlox/core/ds/bot_pairing_records.hpp"
#include "venlox/crypto/hash.hpp"

namespace venlox::testbed {
namespace {

using namespace venlox::testbed::testing;
using nlohmann::json;

const std::string kPairingWhen = "2026-01-01T00:00:00+00:00";

json pairing_member(const std::string& user, const std::string& role, bool is_bot = false) {
  return {{"user_id", user}, {"role", role}, {"joined_at", kPairingWhen}, {"is_bot", is_bot}};
}

// Makes base64 of n equal bytes. Different fills stand for different keys, and n lets a test send
// a key of the wrong length.
std::string pairing_b64(std::size_t n, std::uint8_t fill) { return api::base64_encode(crypto::Bytes(n, fill)); }

// The hash a host sends for a code: the service compares it, it never sees the code.
std::string pairing_lookup_of(std::string_view code) {
  // The label's bytes go in front of the code's, with no separator, and the SHA-256 of both is
  // sent as base64. Opening and looking up must build this the same way, since the service can
  // match nothing but the hash.
  crypto::Bytes input;
  for (char c : std::string_view("venlox-bot-pairing-lookup-v1")) input.push_back(static_cast<std::uint8_t>(c));
  for (char c : code) input.push_back(static_cast<std::uint8_t>(c));
  return api::base64_encode(crypto::hash(crypto::HashAlg::Sha256, input));
}

// The testbed sits in an optional so that a test can destroy it and start another on the same
// directory. The directory is declared first and therefore outlives the testbed.
class BotPairingWorld : public ::testing::Test {
 protected:
  // The numbers and roles here carry the later checks. g1 has a bot_limit of 2 and already holds
  // b1, so one more bot fits. b1 starts with no hosts. u-bob is a plain member of g1 but admin of
  // g2, so he can be refused in one group and accepted in the other.
  void SetUp() override {
    start();
    json g1 = {{"group", {{"id", "g1"}, {"name", "Crew"}, {"owner_id", "u-alice"}, {"created_at", kPairingWhen}}},
               {"members", {pairing_member("u-alice", "admin"), pairing_member("u-bob", "member"), pairing_member("b1", "member", true)}},
               {"bot_limit", 2},
               {"bots", {{{"user_id", "b1"}, {"username", "helper"}, {"created_at", kPairingWhen}, {"hosts", json::array()}}}}};
    json g2 = {{"group", {{"id", "g2"}, {"name", "Other"}, {"owner_id", "u-bob"}, {"created_at", kPairingWhen}}},
               {"members", {pairing_member("u-bob", "admin")}}};
    // The conversation shares the id g1 with the group and starts with u-alice alone on its
    // roster, so a created bot can be seen to join it.
    const auto seeded = post_json(
        url("/_test/ds/seed"),
        {{"accounts", {{{"user_id", "u-alice"}, {"identity_version", 1}}, {{"user_id", "u-bob"}, {"identity_version", 1}}}},
         {"devices", {alice_.seed_record(), bob_.seed_record()}},
         {"groups", {g1, g2}},
         {"conversations", {{{"id", "g1"}, {"kind", "group"}, {"roster", {{{"user_id", "u-alice"}, {"member_since", kPairingWhen}}}}}}}});
    ASSERT_EQ(seeded.status, 200) << seeded.body;
  }
  // Starts the service without seeding, so after a restart the world comes from the state
  // directory alone.
  void start() { testbed_.emplace(dir_.path() / "state").run(); }
  std::string url(std::string_view path) { return testbed_->http_url(path); }
  // The skew moves the time the device puts on its call; a test that shifts the service's clock
  // passes the same shift here so that the two agree.
  HttpResult call(const SigningDevice& device, std::string_view path, const json& body, std::int64_t skew = 0) {
    return http_call(device.call(url(""), path, body, unix_now() + skew));
  }
  json world() { return get(url("/_test/ds/world")).json(); }
  // Fetches the world anew on every call, so a result held in a variable is a snapshot and does
  // not follow later changes.
  json group(const std::string& id) {
    const json kept = world();
    for (const auto& g : kept["groups"])
      if (g["group"]["id"] == id) return g;
    return nullptr;
  }

  // The host's device id is derived from the request id: r1 gives host-r1, which later checks look
  // for. The expires_at of 0 is a filler that the service replaces with its own end. The key
  // argument is a fill byte, and create_body or approval must be given the same one to match this
  // request.
  json request_record(const std::string& id, json target, std::uint8_t key) {
    return {{"request_id", id}, {"ephemeral_pub", pairing_b64(32, key)}, {"device_id", "host-" + id}, {"device_name", "rack"},
            {"target", std::move(target)}, {"expires_at", 0}, {"kem_pub", nullptr},
            {"app", {{"app_hash", "h1"}, {"manifest", "{}"}, {"developer_key", nullptr}, {"source", nullptr}}}};
  }
  // Opens the request under the code's hash; the poll secret.
  std::string open(const json& request, std::string_view code) {
    // Opening goes through plain post_json with no signing device, as the host has no account yet.
    // The 1312 bytes are the length of an ML-DSA-44 public key.
    const auto opened = post_json(url("/v1/bots/pairing/open"), {{"request", request},
                                                                  {"code_lookup", pairing_lookup_of(code)},
                                                                  {"mldsa_pub", pairing_b64(1312, 5)},
                                                                  {"platform", "linux"}});
    EXPECT_EQ(opened.status, 200) << opened.body;
    // A helper that returns a value cannot use ASSERT, which returns void. On failure it hands
    // back an empty secret after the EXPECT above has recorded the error.
    return opened.status == 200 ? opened.json()["poll_secret"].get<std::string>() : std::string();
  }
  // The secret from open is the host's proof here; no device takes part in the call.
  json poll(const std::string& id, const std::string& secret) {
    const auto polled = post_json(url("/v1/bots/pairing/poll"), {{"request_id", id}, {"poll_secret", secret}});
    EXPECT_EQ(polled.status, 200) << polled.body;
    return polled.json();
  }
  // No match is still status 200, with request set to null, so tests look at that field. Refused
  // lookups go through `call` directly, since this helper expects 200.
  json look_up(const SigningDevice& device, const std::string& group_id, std::string_view code) {
    const auto found = call(device, "/v1/bots/pairing/lookup",
                            {{"group_id", group_id}, {"code_lookup", pairing_lookup_of(code)}, {"user_id", device.user_id}});
    EXPECT_EQ(found.status, 200) << found.body;
    return found.json();
  }
  // The default name matters to the creation test, which expects the username echobot from it.
  json create_body(const std::string& id, std::uint8_t key, const std::string& name = "Echo Bot") {
    return {{"group_id", "g1"}, {"request_id", id}, {"ephemeral_pub", pairing_b64(32, key)}, {"name", name},
            {"description", nullptr}, {"user_id", "u-alice"}};
  }
  // alice's device's approval of the request, changed by `change` before it is signed.
  std::string approval(const std::string& request_id, std::uint8_t key, std::int64_t expires_in,
                       const std::function<void(core::HostApproval&)>& change = {}, const SigningDevice* signer = nullptr) {
    core::HostApproval a{.approver_device_id = "d-alice", .approver_user_id = "u-alice", .bot_user_id = "b1",
                         .expires_at = unix_now() + expires_in, .group_id = "g1", .issued_at = unix_now(),
                         .new_host_ephemeral_pub = pairing_b64(32, key), .request_id = request_id, .v = 1};
    // The change is applied before the text is built and signed, so a wrong field arrives under a
    // valid signature and must be caught by comparing it with the request.
    if (change) change(a);
    const std::string payload = core::host_approval_json(a);
    // Another signer replaces the key but not the names in the record, which still claim d-alice.
    const SigningDevice& device = signer ? *signer : alice_;
    auto signing = crypto::mldsa::SigningKey::from_seed(crypto::mldsa::ParameterSet::MlDsa44, device.pair.seed.view());
    return app_manifest::write_signed_record(core::kHostApprovalLabel, crypto::as_bytes(payload), *signing);
  }

  TempDir dir_;
  std::optional<InProcessTestbed> testbed_;
  SigningDevice alice_{"u-alice", "d-alice"};
  SigningDevice bob_{"u-bob", "d-bob"};
};

TEST_F(BotPairingWorld, HostsOpenAndPollAdminsFindByTheHash) {
  // The service's clock on either side of the open: its end is 600 s after the open's moment.
  const std::int64_t before_open = get(url("/_test/clock")).json()["now"].get<std::int64_t>();
  const std::string secret = open(request_record("r1", {{"kind", "new_bot"}, {"account_id_pub", pairing_b64(1312, 7)}}, 1), "AAAABBBB");
  // The second request reuses the id r1 with another key and another code hash, so the id alone is
  // enough for the conflict.
  const auto taken = post_json(url("/v1/bots/pairing/open"),
                               {{"request", request_record("r1", {{"kind", "new_bot"}, {"account_id_pub", pairing_b64(4, 7)}}, 2)},
                                {"code_lookup", pairing_lookup_of("X")}, {"mldsa_pub", pairing_b64(1312, 5)}, {"platform", nullptr}});
  EXPECT_EQ(taken.status, 409);
  // One byte is missing from the ephemeral key, 31 in place of 32, and the request is refused as
  // malformed.
  json short_key = request_record("r2", {{"kind", "new_bot"}, {"account_id_pub", pairing_b64(4, 7)}}, 2);
  short_key["ephemeral_pub"] = pairing_b64(31, 2);
  EXPECT_EQ(post_json(url("/v1/bots/pairing/open"),
                      {{"request", short_key}, {"code_lookup", pairing_lookup_of("X")}, {"mldsa_pub", pairing_b64(1312, 5)}, {"platform", nullptr}})
                .status,
            400);

  // This second reading, taken after the open, gives the upper bound. Were the clock 1000 before
  // and 1002 now, the end would have to lie from 1600 to 1602; the host's own 0 falls outside.
  const std::int64_t now = get(url("/_test/clock")).json()["now"].get<std::int64_t>();
  EXPECT_EQ(poll("r1", secret)["state"], "open");
  EXPECT_EQ(post_json(url("/v1/bots/pairing/poll"), {{"request_id", "r1"}, {"poll_secret", pairing_b64(32, 0)}}).status, 401);
  const json found = look_up(alice_, "g1", "AAAABBBB");
  ASSERT_TRUE(found["request"].is_object()) << found.dump();
  EXPECT_EQ(found["request"]["device_id"], "host-r1");
  const std::int64_t expires = found["request"]["expires_at"].get<std::int64_t>();
  EXPECT_GE(expires, before_open + 600);
  EXPECT_LE(expires, now + 600) << "the end is the service's, not the host's";
  // The code differs in its last letter alone, and the hash no longer matches.
  EXPECT_TRUE(look_up(alice_, "g1", "AAAABBBC")["request"].is_null());
  // Bob belongs to g1 but is no admin there, so he gets a 403 and not an empty result that would
  // hide the reason.
  EXPECT_EQ(call(bob_, "/v1/bots/pairing/lookup", {{"group_id", "g1"}, {"code_lookup", pairing_lookup_of("AAAABBBB")}, {"user_id", "u-bob"}}).status,
            403);

  // A further host's request is found only in its bot's group.
  open(request_record("r3", {{"kind", "existing_bot"}, {"bot_user_id", "b1"}}, 3), "CCCCDDDD");
  EXPECT_TRUE(look_up(alice_, "g1", "CCCCDDDD")["request"].is_object());
  // Bob is admin of g2, so his lookup is allowed; the null comes from b1 belonging to g1.
  EXPECT_TRUE(look_up(bob_, "g2", "CCCCDDDD")["request"].is_null());

  // The stored request as a path in between would alter it.
  const auto edited = post_json(url("/_test/ds/pairing-edit"), {{"request_id", "r1"}, {"set", {{"ephemeral_pub", pairing_b64(32, 9)}}}});
  ASSERT_EQ(edited.status, 200) << edited.body;
  // The lookup hash was not edited, so the same code still finds the request, now with the altered
  // key.
  EXPECT_EQ(look_up(alice_, "g1", "AAAABBBB")["request"]["ephemeral_pub"], pairing_b64(32, 9));
  EXPECT_EQ(post_json(url("/_test/ds/pairing-edit"), {{"request_id", "r1"}, {"set", {{"target", {{"kind", "x"}}}}}}).status, 400);

  // Kept across a restart, the poll secret with it.
  testbed_.reset();
  // Calls start and not SetUp: seeding again would blur whether the request, its secret and the
  // edited key were really kept.
  start();
  EXPECT_EQ(poll("r1", secret)["state"], "open");
  EXPECT_EQ(look_up(alice_, "g1", "AAAABBBB")["request"]["ephemeral_pub"], pairing_b64(32, 9));
}

TEST_F(BotPairingWorld, CreatingABotNeedsItsOpenRequestAndKeepsTheCap) {
  const std::string secret = open(request_record("r1", {{"kind", "new_bot"}, {"account_id_pub", pairing_b64(1312, 7)}}, 1), "AAAABBBB");
  // The request was opened with key fill 1 and the body carries fill 2. The refusals come before
  // the good call because success closes the request, and a 409 would then say nothing about the
  // key.
  EXPECT_EQ(call(alice_, "/v1/bots/create", create_body("r1", 2)).status, 409) << "another key";
  EXPECT_EQ(call(alice_, "/v1/bots/create", create_body("r9", 1)).status, 409) << "no such request";
  EXPECT_EQ(call(bob_, "/v1/bots/create", create_body("r1", 1)).status, 403) << "bob is no admin";

  const auto created = call(alice_, "/v1/bots/create", create_body("r1", 1));
  ASSERT_EQ(created.status, 200) << created.body;
  const json answer = created.json();
  // Reaching the cap is also answered with 200, so the status field in the body decides whether a
  // bot was made.
  ASSERT_EQ(answer["status"], "ok") << created.body;
  EXPECT_EQ(answer["device_id"], "host-r1");
  EXPECT_EQ(answer["group_id"], "g1");
  // The service picks the bot's user id, and the checks below follow this value through each place
  // where the bot must appear.
  const std::string bot = answer["bot_user_id"];
  const json g1 = group("g1");
  ASSERT_EQ(g1["bots"].size(), 2u);
  // The seeded b1 holds index 0, so the new bot is at index 1. Its username is the name in lower
  // case without the space: "Echo Bot" becomes "echobot".
  EXPECT_EQ(g1["bots"][1]["user_id"], bot);
  EXPECT_EQ(g1["bots"][1]["username"], "echobot");
  EXPECT_EQ(g1["bots"][1]["created_by"], "u-alice");
  EXPECT_EQ(g1["bots"][1]["hosts"][0]["device_id"], "host-r1");
  bool is_member = false;
  // The search does not assume a position in the list; one entry that matches on both conditions
  // is enough.
  for (const auto& m : g1["members"]) is_member = is_member || (m["user_id"] == bot && m["is_bot"] == true);
  EXPECT_TRUE(is_member);
  const json kept = world();
  bool on_roster = false;
  for (const auto& c : kept["conversations"])
    for (const auto& r : c["roster"]) on_roster = on_roster || (c["id"] == "g1" && r["user_id"] == bot);
  EXPECT_TRUE(on_roster);
  bool account = false;
  // The account key comes from the target of the opened request, fill 7; the create body does not
  // carry it.
  for (const auto& a : kept["accounts"]) account = account || (a["user_id"] == bot && a["account_id_pub"] == pairing_b64(1312, 7));
  EXPECT_TRUE(account);
  bool device = false;
  for (const auto& d : kept["devices"]) device = device || (d["user_id"] == bot && d["device_id"] == "host-r1");
  EXPECT_TRUE(device);
  // Polling still answers the host after the request is closed, and this is how it learns its
  // bot's id, while a lookup by hash no longer finds the request.
  const json polled = poll("r1", secret);
  EXPECT_EQ(polled["state"], "created");
  EXPECT_EQ(polled["bot_user_id"], bot);
  EXPECT_EQ(call(alice_, "/v1/bots/create", create_body("r1", 1)).status, 409) << "the request is closed";
  EXPECT_TRUE(look_up(alice_, "g1", "AAAABBBB")["request"].is_null());

  // The cap of 2 is reached: the third bot is refused with it.
  const std::string second = open(request_record("r2", {{"kind", "new_bot"}, {"account_id_pub", pairing_b64(1312, 8)}}, 2), "EEEEFFFF");
  // b1 and the bot just created make 2, so this well-formed request meets the limit.
  const auto capped = call(alice_, "/v1/bots/create", create_body("r2", 2));
  ASSERT_EQ(capped.status, 200);
  EXPECT_EQ(capped.json(), json::parse(R"({"status":"limit_reached","limit":2})"));

  // Past its end the request is no longer open.
  ASSERT_EQ(post_json(url("/_test/clock"), {{"offset_secs", 601}}).status, 200);
  // Requests end after 600 s and the clock has moved 601 s. The call carries the same skew, so its
  // own time is not out of step with the service's.
  EXPECT_EQ(call(alice_, "/v1/bots/create", create_body("r2", 2), 601).status, 409);
  // The capped attempt did not use up r2: it reads as expired and not as created.
  EXPECT_EQ(poll("r2", second)["state"], "expired");

}

TEST_F(BotPairingWorld, AHostJoinsOnlyUnderTheAdminsOwnSignedApproval) {
  const std::string secret = open(request_record("r1", {{"kind", "existing_bot"}, {"bot_user_id", "b1"}}, 1), "AAAABBBB");
  // A device with an empty user_id, the default, stands for alice. The temporary lives until the
  // call ends, so the reference to it stays valid.
  const auto approve = [&](const std::string& text, const SigningDevice& device = SigningDevice{}) {
    const SigningDevice& signer = device.user_id.empty() ? alice_ : device;
    return call(signer, "/v1/bots/hosts/approve", {{"bot_user_id", "b1"}, {"request_id", "r1"}, {"host_approval", text}}).status;
  };
  // Each text departs in one respect from the approval that succeeds below. In "another key" the
  // fill is 2 where r1 was opened with 1. In "ended" expires_at equals the second of issue, so an
  // approval whose end is the current moment already counts as over.
  const struct {
    const char* why;
    std::string text;
  } refused[] = {
      {"signed by another device's key", approval("r1", 1, 600, {}, &bob_)},
      {"another bot", approval("r1", 1, 600, [](core::HostApproval& a) { a.bot_user_id = "b2"; })},
      {"another group", approval("r1", 1, 600, [](core::HostApproval& a) { a.group_id = "g2"; })},
      {"another request", approval("r1", 1, 600, [](core::HostApproval& a) { a.request_id = "r2"; })},
      {"another key", approval("r1", 2, 600)},
      {"another approver", approval("r1", 1, 600, [](core::HostApproval& a) { a.approver_device_id = "d-other"; })},
      {"ended", approval("r1", 1, 0)},
      {"not a signed record", "bm90IGpzb24="},
  };
  // These refusals must leave r1 open, or the good approval below could not succeed.
  for (const auto& c : refused) EXPECT_EQ(approve(c.text), 400) << c.why;
  EXPECT_EQ(group("g1")["bots"][0]["hosts"].size(), 0u) << "a refusal changes nothing";

  const std::string good = approval("r1", 1, 600);
  // The text is alice's valid approval, but bob sends it: the sender's role is checked as well as
  // the signature. The same text then works when she sends it.
  EXPECT_EQ(approve(good, bob_), 403) << "bob is no admin of the bot's group";
  ASSERT_EQ(approve(good), 204);
  const json hosts = group("g1")["bots"][0]["hosts"];
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]["device_id"], "host-r1");
  // The platform was given in the open call, not in the approval, so the host entry is filled from
  // the stored request.
  EXPECT_EQ(hosts[0]["platform"], "linux");
  const json polled = poll("r1", secret);
  EXPECT_EQ(polled["state"], "host_approved");
  // The host receives the signed text exactly as the admin sent it.
  EXPECT_EQ(polled["host_approval"], good);
  // A valid approval for a request already answered is a conflict, 409, unlike the 400 for a
  // faulty record.
  EXPECT_EQ(approve(good), 409) << "the request is answered";

  open(request_record("r5", {{"kind", "new_bot"}, {"account_id_pub", pairing_b64(9, 1)}}, 5), "HHHHJJJJ");
  // The approval matches r5 in id and key and is signed by alice, which leaves the request's kind
  // as the ground for refusal.
  EXPECT_EQ(call(alice_, "/v1/bots/hosts/approve", {{"bot_user_id", "b1"}, {"request_id", "r5"}, {"host_approval", approval("r5", 5, 600)}}).status,
            409)
      << "a new-bot request is no host's";
}

}  // namespace
}  // namespace venlox::testbed
