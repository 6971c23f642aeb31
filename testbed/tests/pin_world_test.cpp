// The testbed's pinned messages: which pin keystate writes it takes over what it stores,
// and the keystate, the pins and the write log that a restart keeps; over HTTP, who may read
// and write a keystate (the pin key's, and the file key ring's) and at which positions, and who may unpin.
#include <gtest/gtest.h>

#include <optional>

#include "signing_device.hpp"
#include "testbed_fixture.hpp"
#include "venlox/core/ds/file_keystate_calls.hpp"
#include "venlox/core/ds/pin_calls.hpp"
#include "venlox/testbed/ds_world.hpp"
#include "venlox/testbed/world_store.hpp"

namespace venlox::testbed {
namespace {

// Two plain tests call the write rule and the JSON round trip directly; the rest run an in-process
// testbed and talk to it over HTTP. The fixture seeds one group, and its helpers build requests
// whose signer, body and position a test can vary. What was stored is read back through the
// unsigned control paths under /_test, so a check does not rest on the member routes being tested.
// State builds up within a test, so the order of its requests matters, while each test starts from
// a fresh folder.
core::StoredPinKeystate pin_keystate_at(std::int64_t generation, std::int64_t epoch) {
  return core::StoredPinKeystate{.wrapped_kpin = "AAAA", .nonce = "AAAA", .generation = generation, .epoch = epoch};
}

TEST(pinned_messages_testbed, AKeystateWriteIsTakenOnlyAsAFirstMintOrANewerWrap) {
  // The mark that the rows with something stored are measured against. Generation is compared
  // before epoch: (2, 0) is newer than (1, 5) although its epoch is lower, while (1, 4) is older
  // and (1, 5) itself is not newer.
  const auto stored = pin_keystate_at(1, 5);
  struct Case {
    std::string name;
    std::optional<core::StoredPinKeystate> stored;
    // A mint counts only while nothing is stored, so the one at (1, 9) is turned down although its
    // mark is newer. A re-wrap is the reverse: it needs something stored to replace.
    bool mint;
    core::StoredPinKeystate incoming;
    bool taken;
  };
  const Case cases[] = {
      {"a first mint", std::nullopt, true, pin_keystate_at(0, 0), true},
      {"a second mint", stored, true, pin_keystate_at(1, 9), false},
      {"a re-wrap at a newer epoch", stored, false, pin_keystate_at(1, 6), true},
      {"a re-wrap at a later generation", stored, false, pin_keystate_at(2, 0), true},
      {"a re-wrap at the same mark", stored, false, pin_keystate_at(1, 5), false},
      {"a re-wrap at an older mark", stored, false, pin_keystate_at(1, 4), false},
      {"a re-wrap with nothing stored", std::nullopt, false, pin_keystate_at(0, 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(pin_keystate_write_taken(c.stored, c.mint, c.incoming), c.taken) << c.name;
}

TEST(pinned_messages_testbed, ARestartKeepsTheKeystateThePinsAndTheWriteLog) {
  DsWorld world;
  world.pin_keystates["g1"] =
      DsPinKeystate{.conversation_id = "g1", .keystate = pin_keystate_at(0, 3), .device_id = "d1", .actor_id = "u1"};
  // A different conversation from the keystate's, so the pins have to come back without a keystate
  // beside them.
  world.pins["c1"] = {core::StoredPin{.id = "01J0000000000000000000000A",
                                      .conversation_id = "c1",
                                      .message_id = "m1",
                                      .pinned_by = "u2",
                                      .encrypted_content = "AAAA",
                                      .nonce = "AAAAAAAAAAAAAAAA",
                                      .pinned_at = "2026-03-01T10:00:00Z"}};
  // An ordered_json object compares its keys in order, while a plain json object sorts them.
  // "mint" sorts before "updated", so this entry reads the same in both.
  world.pin_keystate_writes.push_back(nlohmann::ordered_json{{"mint", true}, {"updated", true}});
  // Going through text, rather than handing the JSON value over, puts every field through its
  // written form, as a restart does.
  auto reread = world_from_json(nlohmann::json::parse(world_to_json(world).dump()));
  // Fatal, because the lines below dereference the result.
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(reread->pin_keystates, world.pin_keystates);
  EXPECT_EQ(reread->pins, world.pins);
  EXPECT_EQ(reread->pin_keystate_writes, world.pin_keystate_writes);
}


using namespace venlox::testbed::testing;
using nlohmann::json;

// Group g1 (ada its admin, bob and carol plain members) at generation 1, whose log heads
// are epoch 4 at generation 0 and epoch 2 at generation 1; dave is on no roster.
class pinned_message_routes : public ::testing::Test {
 protected:
  // The testbed has to run before the seed can be posted. A fatal failure here makes gtest skip
  // the test body, so no test runs against a group that was not seeded.
  void SetUp() override {
    testbed_.emplace(dir_.path() / "state");
    testbed_->run();
    json users = json::array();
    json devices = json::array();
    json roster = json::array();
    json members = json::array();
    for (const SigningDevice* d : {&ada_, &bob_, &carol_, &dave_}) {
      // Drops the "u-" prefix: "u-ada" becomes "ada".
      users.push_back({{"id", d->user_id}, {"username", d->user_id.substr(2)}});
      devices.push_back(d->seed_record());
      // Dave gets a user and a device but no place in the group, so a refusal he meets comes from
      // his missing membership and not from an unknown device. Comparing addresses works because
      // the loop runs over pointers to the fixture's own members.
      if (d == &dave_) continue;
      roster.push_back({{"user_id", d->user_id}, {"member_since", "2026-01-01T00:00:00Z"}});
      members.push_back({{"user_id", d->user_id},
                         {"role", d == &ada_ ? "admin" : "member"},
                         {"joined_at", "2026-01-01T00:00:00Z"}});
    }
    // The group and its conversation share the id "g1": the roles stand in the group's member
    // list, the roster and the log heads in the conversation. The heads make (0, 4) and (1, 2) the
    // last positions a keystate may name in each generation.
    const json seed = {
        {"users", users},
        {"devices", devices},
        {"groups",
         {{{"group",
            {{"id", "g1"}, {"name", "Garden"}, {"owner_id", "u-ada"}, {"created_at", "2026-01-01T00:00:00Z"}}},
           {"members", members}}}},
        {"conversations",
         {{{"id", "g1"},
           {"kind", "group"},
           {"roster", roster},
           {"generations", {{{"generation", 0}, {"head", 4}}, {{"generation", 1}, {"head", 2}}}}}}}};
    const auto seeded = post_json(testbed_->http_url("/_test/ds/seed"), seed);
    ASSERT_EQ(seeded.status, 200) << seeded.body;
  }
  HttpResult signed_post(const SigningDevice& device, std::string_view path, const json& body) {
    return http_call(device.call(testbed_->http_url(""), path, body, unix_now()));
  }
  // The request is signed by `device` whatever `device_id` says, so passing another id makes a
  // body that disagrees with its signer. Left out, the body names the signer's own device.
  HttpResult write_keystate(const SigningDevice& device, std::int64_t generation, std::int64_t epoch, bool mint,
                            std::optional<std::string> device_id = std::nullopt) {
    return signed_post(device, core::kPinKeystateWritePath,
                       {{"conversation_id", "g1"},
                        {"wrapped_kpin", "AAAA"},
                        {"nonce", "AAAAAAAAAAAAAAAA"},
                        {"generation", generation},
                        {"epoch", epoch},
                        {"device_id", device_id.value_or(device.device_id)},
                        {"actor_id", device.user_id},
                        {"mint", mint}});
  }
  // The file ring's write names its kind as a word in `op`, "mint" or "rewrap", where the pin
  // key's has a boolean `mint`.
  HttpResult write_file_keystate(const SigningDevice& device, std::int64_t generation, std::int64_t epoch,
                                 std::string_view op) {
    return signed_post(device, core::kFileKeystateWritePath,
                       {{"conversation_id", "g1"},
                        {"wrapped_keyring", "AAAA"},
                        {"nonce", "AAAAAAAAAAAAAAAA"},
                        {"key_version", 1},
                        {"generation", generation},
                        {"epoch", epoch},
                        {"device_id", device.device_id},
                        {"actor_id", device.user_id},
                        {"op", op}});
  }
  // The stored pin keystate's (generation, epoch), or none; `control` names the file key
  // ring's instead.
  std::optional<std::pair<std::int64_t, std::int64_t>> stored_position(
      std::string_view control = "/_test/ds/pins?conversation_id=g1") {
    const auto stored = get(testbed_->http_url(control));
    EXPECT_EQ(stored.status, 200) << stored.body;
    // Copied, not bound by reference: the parsed document is a temporary that ends with this
    // statement.
    const auto keystate = json::parse(stored.body)["keystate"];
    if (keystate.is_null()) return std::nullopt;
    // Generation first, the order in which positions are compared and in which the tests write
    // them.
    return std::pair{keystate["generation"].get<std::int64_t>(), keystate["epoch"].get<std::int64_t>()};
  }
  HttpResult pin(const SigningDevice& device, const std::string& pin_id, const std::string& message_id) {
    return signed_post(device, core::kPinCreatePath,
                       {{"id", pin_id},
                        {"conversation_id", "g1"},
                        {"message_id", message_id},
                        {"pinned_by", device.user_id},
                        {"encrypted_content", "AAAA"},
                        {"nonce", "AAAAAAAAAAAAAAAA"}});
  }
  // A pin is removed by its conversation and message, not by the pin's own id. The actor is the
  // signer, whose rights decide the answer.
  HttpResult unpin(const SigningDevice& device, const std::string& message_id) {
    return signed_post(device, core::kPinRemovePath,
                       {{"conversation_id", "g1"}, {"message_id", message_id}, {"actor_id", device.user_id}});
  }

  // Declared before `testbed_`, so it is destroyed after it: the testbed is gone before its state
  // folder is.
  TempDir dir_;
  SigningDevice ada_{"u-ada", "d-ada"};
  SigningDevice bob_{"u-bob", "d-bob"};
  SigningDevice carol_{"u-carol", "d-carol"};
  SigningDevice dave_{"u-dave", "d-dave"};
  std::optional<InProcessTestbed> testbed_;
};

// The refused requests come first, while nothing is stored, so a single look at the stored
// position shows that none of them left a keystate behind.
TEST_F(pinned_message_routes, OnlyMembersFromTheirOwnDeviceTouchTheKeystate) {
  const auto read = signed_post(dave_, core::kPinKeystateReadPath, {{"conversation_id", "g1"}, {"user_id", "u-dave"}});
  EXPECT_EQ(read.status, 403) << read.body;
  // A first mint at generation 1's head would be accepted from a member, so only the sender can be
  // the reason for the refusal.
  EXPECT_EQ(write_keystate(dave_, 1, 2, true).status, 403);
  // Ada is a member and even the admin, but she signs with d-ada while the body names d-bob. Being
  // an admin does not let her write for another device.
  EXPECT_EQ(write_keystate(ada_, 1, 2, true, "d-bob").status, 403) << "another member's device";
  EXPECT_FALSE(stored_position());
  // A member asking before any mint gets a 200 with a null keystate, not an error.
  const auto member_read =
      signed_post(bob_, core::kPinKeystateReadPath, {{"conversation_id", "g1"}, {"user_id", "u-bob"}});
  ASSERT_EQ(member_read.status, 200) << member_read.body;
  EXPECT_TRUE(json::parse(member_read.body)["keystate"].is_null());
}

// Positions the fixture's group never reached.
struct Beyond {
  std::string name;
  std::int64_t generation;
  std::int64_t epoch;
};
// The first two rows are one past a head: 4 + 1 and 2 + 1. The negative ones lie below every head,
// so an upper bound alone would let them through. The shift starts from a 64-bit one, as shifting
// a plain int that far is undefined.
const Beyond kBeyond[] = {{"past generation 0's head", 0, 5},
                          {"past generation 1's head", 1, 3},
                          {"a generation the group never had", 2, 0},
                          {"far ahead", 1, std::int64_t{1} << 62},
                          {"a negative epoch", 1, -1},
                          {"a negative generation", -1, 0}};

// The mint at (0, 4) sits exactly on the head and is accepted, so the head itself is within
// bounds. Against that mark every row but the negative generation would count as newer, so it is
// the position check, not the newer-wrap rule, that has to stop them.
TEST_F(pinned_message_routes, AKeystateBeyondWhatTheGroupReachedIsRefused) {
  const auto minted = write_keystate(ada_, 0, 4, true);
  ASSERT_EQ(minted.status, 200) << minted.body;
  EXPECT_EQ(json::parse(minted.body)["updated"], true);
  for (const Beyond& c : kBeyond) {
    SCOPED_TRACE(c.name);
    const auto refused = write_keystate(bob_, c.generation, c.epoch, false);
    EXPECT_EQ(refused.status, 400) << refused.body;
    // Looked at after each refusal, so a row that slipped through is named by the trace and not
    // hidden by a later one.
    EXPECT_EQ(stored_position(), (std::pair<std::int64_t, std::int64_t>{0, 4}));
  }
  // With a keystate stored, a mint at a reachable position would answer 200 with "updated" false.
  // The 400 shows that the position is checked before that rule.
  EXPECT_EQ(write_keystate(ada_, 3, 0, true).status, 400) << "a mint is held to the same positions";
  // Generation 1's head, and newer than (0, 4) although its epoch is lower, because the generation
  // decides first.
  const auto rewrapped = write_keystate(bob_, 1, 2, false);
  ASSERT_EQ(rewrapped.status, 200) << rewrapped.body;
  EXPECT_EQ(json::parse(rewrapped.body)["updated"], true);
  EXPECT_EQ(stored_position(), (std::pair<std::int64_t, std::int64_t>{1, 2}));
}

// The conversation's file key ring is held to the same positions.
TEST_F(pinned_message_routes, AFileKeystateBeyondWhatTheGroupReachedIsRefused) {
  // Makes stored_position read the file key ring; its default path would read the pin key, which
  // this test never writes.
  constexpr std::string_view kControl = "/_test/ds/file-keystate?conversation_id=g1";
  const auto minted = write_file_keystate(ada_, 0, 4, "mint");
  ASSERT_EQ(minted.status, 200) << minted.body;
  for (const Beyond& c : kBeyond) {
    SCOPED_TRACE(c.name);
    const auto refused = write_file_keystate(bob_, c.generation, c.epoch, "rewrap");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(stored_position(kControl), (std::pair<std::int64_t, std::int64_t>{0, 4}));
  }
  const auto rewrapped = write_file_keystate(bob_, 1, 2, "rewrap");
  ASSERT_EQ(rewrapped.status, 200) << rewrapped.body;
  EXPECT_EQ(json::parse(rewrapped.body)["updated"], true);
  EXPECT_EQ(stored_position(kControl), (std::pair<std::int64_t, std::int64_t>{1, 2}));
}

// Both kinds of keystate answer, log and show themselves word for word as the client and the
// tests read them: every key in its place, every refusal in its own words, and only the
// writes that got past the checks in the log.
TEST_F(pinned_message_routes, KeystateAnswersLogsAndViewsKeepTheirExactForm) {
  // Starts from a whole re-wrap at (1, 2) and lays the row's changes over it, so a row names only
  // the fields it is about and the rest stay valid.
  auto file_write = [&](const SigningDevice& d, const json& changes) {
    json body = {{"conversation_id", "g1"}, {"wrapped_keyring", "AAAA"}, {"nonce", "AAAAAAAAAAAAAAAA"},
                 {"key_version", 1},        {"generation", 1},           {"epoch", 2},
                 {"device_id", d.device_id}, {"actor_id", d.user_id},    {"op", "rewrap"}};
    body.update(changes);
    return signed_post(d, core::kFileKeystateWritePath, body);
  };
  auto pin_write = [&](const SigningDevice& d, const json& changes) {
    json body = {{"conversation_id", "g1"}, {"wrapped_kpin", "AAAA"}, {"nonce", "AAAAAAAAAAAAAAAA"},
                 {"generation", 1},         {"epoch", 2},             {"device_id", d.device_id},
                 {"actor_id", d.user_id},   {"mint", false}};
    body.update(changes);
    return signed_post(d, core::kPinKeystateWritePath, body);
  };
  // Bodies are compared as raw text, so the order of keys and the spacing count as well as the
  // values.
  const std::string taken = R"({"status":"ok","updated":true})";
  const std::string not_taken = R"({"status":"ok","updated":false})";
  struct Exchange {
    std::string name;
    HttpResult result;
    long status;
    std::string body;
  };
  // The elements of a braced list are evaluated in order, so the requests go out row by row while
  // the vector is built, before any check runs. Later rows rest on earlier ones: the file ring
  // stays at Ada's (0, 4) because Bob's second mint is not taken, while the pin key moves from (0,
  // 4) to Bob's (1, 2). Moving a row can change the answers after it and the logs below.
  const std::vector<Exchange> exchanges{
      {"a file mint", file_write(ada_, {{"op", "mint"}, {"generation", 0}, {"epoch", 4}}), 200, taken},
      {"a second file mint", file_write(bob_, {{"op", "mint"}}), 200, not_taken},
      {"a file ring that is not base64", file_write(bob_, {{"wrapped_keyring", "*"}}), 400,
       R"({"error":"bad_request","message":"\"wrapped_keyring\" is not base64"})"},
      {"a file nonce that is not base64", file_write(bob_, {{"nonce", "*"}}), 400,
       R"({"error":"bad_request","message":"\"nonce\" is not base64"})"},
      {"a file ring of no keys", file_write(bob_, {{"key_version", 0}}), 400,
       R"({"error":"bad_request","message":"\"key_version\" counts at least one key"})"},
      {"a pin mint", pin_write(ada_, {{"mint", true}, {"generation", 0}, {"epoch", 4}}), 200, taken},
      {"a pin key that is not base64", pin_write(bob_, {{"wrapped_kpin", "*"}}), 400,
       R"({"error":"bad_request","message":"\"wrapped_kpin\" is not base64"})"},
      {"a pin nonce that is not base64", pin_write(bob_, {{"nonce", "*"}}), 400,
       R"({"error":"bad_request","message":"\"nonce\" is not base64"})"},
      {"a pin re-wrap", pin_write(bob_, json::object()), 200, taken},
      {"the file ring read", signed_post(carol_, core::kFileKeystateReadPath, {{"conversation_id", "g1"}}), 200,
       R"({"keystate":{"wrapped_keyring":"AAAA","nonce":"AAAAAAAAAAAAAAAA","key_version":1,"generation":0,"epoch":4}})"},
      {"the pin key read", signed_post(carol_, core::kPinKeystateReadPath, {{"conversation_id", "g1"}}), 200,
       R"({"keystate":{"wrapped_kpin":"AAAA","nonce":"AAAAAAAAAAAAAAAA","generation":1,"epoch":2}})"},
      {"the file ring as the tests see it", get(testbed_->http_url("/_test/ds/file-keystate?conversation_id=g1")), 200,
       R"({"keystate":{"key_version":1,"generation":0,"epoch":4,"device_id":"d-ada","actor_id":"u-ada"}})"},
      {"the pins as the tests see them", get(testbed_->http_url("/_test/ds/pins?conversation_id=g1")), 200,
       R"({"pins":[],"keystate":{"generation":1,"epoch":2,"device_id":"d-bob","actor_id":"u-bob"}})"},
      {"no file ring elsewhere", get(testbed_->http_url("/_test/ds/file-keystate?conversation_id=g2")), 200,
       R"({"keystate":null})"},
  };
  for (const auto& e : exchanges) {
    EXPECT_EQ(e.result.status, e.status) << e.name << ": " << e.result.body;
    EXPECT_EQ(e.result.body, e.body) << e.name;
  }
  const auto writes = get(testbed_->http_url("/_test/ds/writes"));
  ASSERT_EQ(writes.status, 200) << writes.body;
  // Parsed as ordered_json to keep the keys in the order they were sent; plain json would sort
  // them, and dump() could no longer show that order.
  const auto logs = nlohmann::ordered_json::parse(writes.body);
  // Two entries from five file writes: the three answered 400 are absent, while the second mint is
  // logged with "updated" false. A write that passes the checks is logged whether or not it is
  // taken.
  EXPECT_EQ(logs["file_keystate_writes"].dump(),
            R"([{"conversation_id":"g1","op":"mint","key_version":1,"generation":0,"epoch":4,"device_id":"d-ada",)"
            R"("actor_id":"u-ada","updated":true},{"conversation_id":"g1","op":"mint","key_version":1,"generation":1,)"
            R"("epoch":2,"device_id":"d-bob","actor_id":"u-bob","updated":false}])");
  EXPECT_EQ(logs["pin_keystate_writes"].dump(),
            R"([{"conversation_id":"g1","mint":true,"generation":0,"epoch":4,"device_id":"d-ada","actor_id":"u-ada",)"
            R"("updated":true},{"conversation_id":"g1","mint":false,"generation":1,"epoch":2,"device_id":"d-bob",)"
            R"("actor_id":"u-bob","updated":true}])");
}

TEST_F(pinned_message_routes, APlainMemberCannotUnpinAnotherMembersPinButAnAdminCan) {
  const auto pinned = pin(bob_, "01J0000000000000000000000A", "m1");
  ASSERT_EQ(pinned.status, 200) << pinned.body;
  // Another pin id and another message than Bob's, so the refusal cannot come from a clash with
  // his pin.
  const auto outsider = pin(dave_, "01J0000000000000000000000B", "m2");
  EXPECT_EQ(outsider.status, 403) << outsider.body;
  // Carol has to try before Ada does, while the pin still exists; afterwards there would be
  // nothing left to refuse her.
  EXPECT_EQ(unpin(carol_, "m1").status, 403);
  EXPECT_EQ(unpin(ada_, "m1").status, 200);
  EXPECT_EQ(unpin(ada_, "m1").status, 404) << "nothing pinned any more";
}

}  // namespace
}  // namespace venlox::testbed
