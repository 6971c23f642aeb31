// Direct-message channels against the testbed: what a creation sends and how each answer
// of the service is taken, the MLS group a new or re-found DM ends with, the notices, the
// accept and leave steps and the reads.
#include <map>

#include <fmt/format.h>

#include "../../support/dm_fixture.hpp"
#include "venlox/core/ds/dm_calls.hpp"
#include "venlox/core/ds/account_keys_call.hpp"
#include "venlox/engine/dms/dm_channels.hpp"
#include "venlox/engine/export/archive.hpp"
#include "venlox/engine/safety/contact_pins.hpp"

namespace venlox::engine::dms {
namespace {

using testing::kMlsUser;

// Runs the DM commands against the testbed and follows each one through the places it touches: the
// request body, the service's world, the device's MLS group, the notices in the inboxes and the
// local database. Tests start from create(), which always acts as kMlsUser, or from rows that
// seed() puts straight into the world. Queued answers and controls must be set before the command
// they are for, and settle() comes before notices are counted. The last test checks only the JSON
// form and needs no testbed.
class dm_channels : public testing::DmTest {
 protected:
  core::CoreResult<DmChannel> create(std::vector<std::string> members) {
    return run(create_dm_channel(handle(), kMlsUser, std::move(members)));
  }
  // The device picks a new id for each creation, so the newest body is the one place to learn it
  // when no answer came back. Gives an empty string when nothing was sent.
  std::string created_id_of_last_request() {
    const auto sent = bodies_sent_to(core::kDmCreatePath);
    if (sent.empty()) return {};
    return nlohmann::json::parse(sent.back())["id"].get<std::string>();
  }
};

TEST_F(dm_channels, OnlyTheCreatorIsRefusedBeforeAnythingIsSent) {
  // An empty list, the creator alone and the creator twice all come down to nobody else, so a
  // repeated name does not count as a second person.
  for (const auto& members : std::vector<std::vector<std::string>>{{}, {kMlsUser}, {kMlsUser, kMlsUser}}) {
    auto made = create(members);
    ASSERT_FALSE(made);
    EXPECT_EQ(text_of(made.error()), "core_error:dm_with_self: cannot create a DM with only yourself");
  }
  EXPECT_TRUE(bodies_sent_to(core::kDmCreatePath).empty());
}

TEST_F(dm_channels, EachAnswerOfTheCreationIsTakenAsItSays) {
  // Carries a key the client does not know, "extra", which must not make the answer unreadable.
  const std::string member = R"({"user_id":"u2","username":"bob","accepted_at":null,"extra":1})";
  const std::string ok_existing = R"({"status":"ok","id":"D-old","created_by":"u2","created_at":"2025-05-05T00:00:00Z",)"
                                  R"("members":[)" + member + R"(],"existing":true})";
  struct Case {
    unsigned status;
    std::string body;
    std::string error;  // empty: success
  };
  // A 200 is no success by itself: "blocked" has its own message, and a status the client does not
  // know, or an "ok" with no members and no "existing" key, is reported as a decode failure. Only
  // the last row yields a DM.
  const Case cases[] = {
      {500, "boom", "ds_post /v1/dm/create 500 Internal Server Error: boom"},
      {403, R"({"error":"forbidden"})", R"(ds_post /v1/dm/create 403 Forbidden: {"error":"forbidden"})"},
      {200, R"({"status":"blocked"})", "message request pending"},
      {200, R"({"status":"pending"})", "ds_post /v1/dm/create decode: "},
      {200, R"({"status":"ok","id":"D","created_by":"u1","created_at":"t","members":[]})", "ds_post /v1/dm/create decode: "},
      {200, "not json", "ds_post /v1/dm/create decode: "},
      {200, ok_existing, ""},
  };
  for (const auto& c : cases) {
    answer_once(core::kDmCreatePath, c.status, c.body);
    auto made = create({"u2"});
    if (c.error.empty()) {
      ASSERT_TRUE(made) << made.error().display();
      EXPECT_EQ(made->id, "D-old");
      EXPECT_EQ(made->created_by, "u2");
      // The answer names no time of activity, so the DM's creation time stands in for it.
      EXPECT_EQ(made->last_activity_at, "2025-05-05T00:00:00Z");
      ASSERT_EQ(made->members.size(), 1u);
      EXPECT_EQ(made->members[0].added_by, kMlsUser) << "the command's creator, even for an existing DM";
      const auto sent = nlohmann::json::parse(bodies_sent_to(core::kDmCreatePath).back());
      // The time comes from the request's own created_at, not from the older 2025 time in the
      // answer.
      EXPECT_EQ(made->members[0].added_at, sent["created_at"].get<std::string>());
      continue;
    }
    ASSERT_FALSE(made) << c.body;
    // rfind from position 0 tests for a prefix. The decode rows need this, since the parser's own
    // wording follows after the colon.
    EXPECT_EQ(text_of(made.error()).rfind(c.error, 0), 0u) << text_of(made.error());
  }
  settle();
  // Only the accepted answer was announced.
  EXPECT_EQ(relayed_to("inbox-u2").size(), 1u);
}

TEST_F(dm_channels, ANewDmGetsItsGroupAndEveryMemberIsToldWhoOpenedIt) {
  const crypto::Bytes bob_key = {'u', '2', '-', 'k', 'e', 'y'};
  // The service holds the key as base64, while the pin checked further down holds the decoded
  // bytes.
  seed({{"accounts", {{{"user_id", "u2"}, {"identity_version", 2}, {"account_id_pub", api::base64_encode(bob_key)}}}}});
  // The list holds the creator and names u2 twice. It is sent untouched, and the DM that comes
  // back still has three members, each once.
  auto made = create({kMlsUser, "u2", "u3", "u2"});
  ASSERT_TRUE(made) << made.error().display();
  const auto sent = nlohmann::json::parse(bodies_sent_to(core::kDmCreatePath).back());
  EXPECT_EQ(sent["member_ids"], nlohmann::json({kMlsUser, "u2", "u3", "u2"})) << "sent exactly as given";
  EXPECT_EQ(sent["creator_id"], kMlsUser);
  EXPECT_EQ(made->id, sent["id"].get<std::string>());
  EXPECT_EQ(made->id.size(), 26u);
  ASSERT_EQ(made->members.size(), 3u);
  EXPECT_TRUE(made->members[0].accepted_at) << "the creator has accepted its own DM";
  EXPECT_FALSE(made->members[1].accepted_at);
  EXPECT_TRUE(local_group(made->id));

  // The service lists it as a request for the others until they accept.
  on_world([&](testbed::DsWorld& world) {
    // The flag picks the list: false gives the requests still waiting for this user, true the DMs
    // already accepted. The new DM is thus a request for u2 and an accepted one for its creator.
    EXPECT_EQ(testbed::dms_of(world, "u2", false).size(), 1u);
    EXPECT_TRUE(testbed::dms_of(world, "u2", true).empty());
    EXPECT_EQ(testbed::dms_of(world, kMlsUser, true).size(), 1u);
  });

  settle();
  for (const char* other : {"inbox-u2", "inbox-u3"}) {
    const auto notices = relayed_to(other);
    // One notice each, although u2 was named twice in the creation.
    ASSERT_EQ(notices.size(), 1u) << other;
    EXPECT_EQ(notices[0], nlohmann::json({{"type", "dm_created"},
                                          {"conversation_id", made->id},
                                          {"sender_username", "alice"},
                                          {"sender_id", kMlsUser}}));
  }
  const auto own = relayed_to("inbox-u1");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_TRUE(own[0]["sender_username"].is_null());
  EXPECT_EQ(own[0]["sender_id"], kMlsUser) << "the creator's devices see the DM is their own";
  // The other members' published keys are pinned (u3 has none to pin), by the group's
  // reconcile and by the creation itself.
  const auto key_reads = bodies_sent_to(core::kAccountKeysPath);
  ASSERT_FALSE(key_reads.empty());
  // How many reads there are is left open, since two steps make them. Each has to ask for the
  // other two members only, without the creator and without the repeated u2.
  for (const auto& body : key_reads) EXPECT_EQ(body, R"({"user_ids":["u2","u3"]})");
  on_db([&](core::db::Connection& db) {
    auto pins = safety::read_all_pins(db);
    ASSERT_TRUE(pins) << pins.error().display();
    EXPECT_EQ(*pins, (std::vector<safety::ContactPin>{{"u2", bob_key, false}}));
  });
  EXPECT_EQ(log_text().find("[safety] create_dm_channel: batch pin failed"), std::string::npos);
}

TEST_F(dm_channels, AKeyPinningThatFailsIsLoggedAndTheDmStands) {
  testbed_.on_server_thread([](testbed::Server& s) {
    // No limit on uses, because the keys are read by two separate steps and both must fail. An
    // answer good for one request would let the second read succeed, and one of the two log lines
    // below would not appear.
    s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::override_answer,
                                            .path = std::string(core::kAccountKeysPath),
                                            .uses_left = std::nullopt,
                                            .status = 500,
                                            .body = "pins down"});
  });
  auto made = create({"u2"});
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_TRUE(local_group(made->id));
  const std::string reason = "ds_post /v1/read/account-keys 500 Internal Server Error: pins down";
  EXPECT_NE(log_text().find("[safety] create_dm_channel: batch pin failed: " + reason), std::string::npos);
  EXPECT_NE(log_text().find("[reconcile] batch_check_and_pin_account_keys failed: " + reason), std::string::npos);
}

TEST_F(dm_channels, ABlockEitherWayAnswersBlockedAndNothingFollows) {
  // The first pair is a block against the creator, the second a block by the creator. Both
  // creations below end with the same text, so the message does not tell who blocked whom.
  for (const auto& [blocker, blocked] : {std::pair{"u2", "u1"}, std::pair{"u1", "u3"}}) {
    seed({{"blocks", {{{"blocker_id", blocker}, {"blocked_id", blocked}, {"blocked_at", testing::kSeedTime}}}}});
  }
  for (const char* other : {"u2", "u3"}) {
    auto made = create({other});
    ASSERT_FALSE(made);
    EXPECT_EQ(text_of(made.error()), "message request pending");
  }
  EXPECT_TRUE(world_dms().empty());
  // Settling first gives a notice sent by mistake the time to arrive, so that the empty list means
  // something.
  settle();
  EXPECT_TRUE(relayed().empty());
}

TEST_F(dm_channels, ALostCreationAnswerFailsAndTheRetryFindsTheDmWithItsGroup) {
  testbed_.on_server_thread([&](testbed::Server& s) {
    // The service stores the DM and then drops the connection, so the caller gets no status at
    // all. With one use, the retry goes through normally.
    s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::store_then_fail,
                                            .path = std::string(core::kDmCreatePath),
                                            .uses_left = 1,
                                            .drop_connection = true});
  });
  auto lost = create({"u2"});
  ASSERT_FALSE(lost);
  // Read from the request body, since the lost answer could not carry the id back. It must be
  // taken before the retry, which sends another id.
  const std::string first_id = created_id_of_last_request();
  ASSERT_EQ(world_dms().count(first_id), 1u) << "the service made it";
  EXPECT_FALSE(local_group(first_id)) << "no MLS work before an answer";
  EXPECT_EQ(bodies_sent_to(core::kDmCreatePath).size(), 1u) << "a write that may have landed is not resent";

  auto retried = create({"u2"});
  ASSERT_TRUE(retried) << retried.error().display();
  EXPECT_NE(created_id_of_last_request(), first_id) << "the retry carries a new id";
  // The service finds the DM it already has for these members and answers with that id. The device
  // has to go on with the answer's id, not the one it just sent, or the group would belong to a DM
  // that does not exist.
  EXPECT_EQ(retried->id, first_id);
  EXPECT_TRUE(local_group(first_id)) << log_text();
  on_world([&](testbed::DsWorld& world) {
    // The first attempt did no MLS work, so a group held by the service here was made by the
    // retry.
    const auto* home = testbed::mls_home(world, first_id);
    ASSERT_TRUE(home);
    EXPECT_FALSE(home->generations.empty()) << "the service holds the group now";
  });
}

TEST_F(dm_channels, AnExistingDmWithoutALocalGroupIsJoinedFromTheServicesGroup) {
  auto made = create({"u2"});
  ASSERT_TRUE(made) << made.error().display();
  // forget_group is told which generation to drop, so the current one is read first. The DM and
  // its group at the service stay, and only this device loses its copy.
  std::int64_t generation = 0;
  on_db([&](core::db::Connection& db) { generation = mls::load_mls_generation(db, made->id); });
  ASSERT_TRUE(run(mls::forget_group(state(), made->id, generation)));
  ASSERT_FALSE(local_group(made->id));

  // The creator is named this time and was not before, yet the same DM is found, so the two lists
  // count as the same members.
  auto again = create({"u2", kMlsUser});
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->id, made->id);
  EXPECT_TRUE(local_group(made->id)) << log_text();
  // The log line shows that the device joined the group the service holds. A local group alone
  // would not tell this from a newly made one.
  EXPECT_NE(log_text().find("[mls] external_join_group: u1:d1 joined " + made->id), std::string::npos) << log_text();
}

TEST_F(dm_channels, AcceptRecordsTheTimeOnceAndAnnouncesToTheUsersOwnInbox) {
  // The user is the second member and has no accepted_at, which makes D1 a request. The checks
  // below rely on that order when they read members[1].
  seed({{"dm_channels",
         {{{"id", "D1"},
           {"created_by", "u2"},
           {"created_at", testing::kSeedTime},
           {"members", {{{"user_id", "u2"}, {"accepted_at", testing::kSeedTime}}, {{"user_id", kMlsUser}}}}}}}});
  // The first accept gets this answer in place of the service's own handling, so no time is
  // recorded and no notice goes out.
  answer_once(core::kDmAcceptPath, 500, "down");
  auto refused = run(accept_dm_request(handle(), "D1", kMlsUser));
  ASSERT_FALSE(refused);
  EXPECT_EQ(text_of(refused.error()), "ds_post /v1/dm/accept 500 Internal Server Error: down");
  EXPECT_FALSE(world_dms()["D1"].members[1].accepted_at);

  ASSERT_TRUE(run(accept_dm_request(handle(), "D1", kMlsUser)));
  const auto first = world_dms()["D1"].members[1].accepted_at;
  ASSERT_TRUE(first);
  ASSERT_TRUE(run(accept_dm_request(handle(), "D1", kMlsUser))) << "accepting again is fine";
  // The second accept succeeds but leaves the time of the first in place.
  EXPECT_EQ(world_dms()["D1"].members[1].accepted_at, first);
  EXPECT_NE(log_text().find("[mls] accept_dm_request: catch-up for D1: "), std::string::npos);
  settle();
  const auto own = relayed_to("inbox-u1");
  // Three accepts were asked for and one was refused, which leaves two notices. The repeated
  // accept is announced too, although it changed nothing.
  ASSERT_EQ(own.size(), 2u) << "one per accepted request";
  EXPECT_EQ(own[0]["sender_id"], kMlsUser);
  EXPECT_TRUE(relayed_to("inbox-u2").empty());
}

TEST_F(dm_channels, ARefusedLeaveKeepsTheGroupAndAnAcceptedOneForgetsIt) {
  auto made = create({"u2"});
  ASSERT_TRUE(made) << made.error().display();
  settle();
  // The creation has already sent notices, so the refused leave is measured against this count and
  // not against zero.
  const auto before = relayed().size();
  answer_once(core::kDmLeavePath, 403, "no");
  ASSERT_FALSE(run(leave_dm_channel(handle(), made->id, kMlsUser)));
  // The group is forgotten only once the service has accepted the leave. Dropping it earlier would
  // leave a member of the DM without its group after a refusal.
  EXPECT_TRUE(local_group(made->id));
  settle();
  EXPECT_EQ(relayed().size(), before);

  ASSERT_TRUE(run(leave_dm_channel(handle(), made->id, kMlsUser)));
  EXPECT_FALSE(local_group(made->id));
  EXPECT_FALSE(testbed::dm_member(world_dms()[made->id], kMlsUser));
  // The leave has to show in two places at the service: the conversation's roster and the user's
  // list of DMs.
  on_world([&](testbed::DsWorld& world) {
    EXPECT_FALSE(testbed::roster_member(*testbed::mls_home(world, made->id), kMlsUser));
    EXPECT_TRUE(testbed::dms_of(world, kMlsUser, true).empty());
  });
}

TEST_F(dm_channels, TheDmRecordGoesToItsMembersOnly) {
  auto made = create({"u2"});
  ASSERT_TRUE(made) << made.error().display();
  auto got = run(get_dm_channel(handle(), made->id));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->members.size(), 2u);
  EXPECT_EQ(got->members[1].added_by, kMlsUser);

  // A DM between u2 and u3 only. It needs the conversation as well as the DM record, with a roster
  // that leaves this user out.
  seed({{"dm_channels",
         {{{"id", "D-other"},
           {"created_by", "u2"},
           {"created_at", testing::kSeedTime},
           {"members", {{{"user_id", "u2"}}, {{"user_id", "u3"}}}}}}},
        {"conversations",
         {{{"id", "D-other"},
           {"kind", "dm"},
           {"roster", {{{"user_id", "u2"}, {"member_since", testing::kSeedTime}}}}}}}});
  auto foreign = run(get_dm_channel(handle(), "D-other"));
  ASSERT_FALSE(foreign);
  // The DM exists at the service, but one who is no member is told that it was not found.
  EXPECT_EQ(text_of(foreign.error()), "DM channel not found: D-other");
}

TEST_F(dm_channels, ListsAreDerivedFromTheRecordsAndOrderedByLocalActivity) {
  auto first = create({"u2"});
  auto second = create({"u3"});
  ASSERT_TRUE(first && second);
  // The older DM has the newest local message, written zone-less as the database writes.
  on_db([&](core::db::Connection& db) {
    // The time lies far ahead of both creations, so the first DM, though older, must come out on
    // top.
    ASSERT_TRUE(db.execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, sent_at) "
                           "VALUES ('m1', ?1, 'u2', x'00', '2100-01-01 00:00:00')",
                           {std::string_view(first->id)}));
  });
  auto listed = run(list_dm_channels(handle(), kMlsUser));
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, first->id);
  // The time is handed on as stored, without a zone. The second DM has no local message, so its
  // creation time takes that place.
  EXPECT_EQ((*listed)[0].last_activity_at, "2100-01-01 00:00:00");
  EXPECT_EQ((*listed)[1].last_activity_at, (*listed)[1].created_at);
  std::optional<std::string> cached;
  on_db([&](core::db::Connection& db) {
    // Listing also writes a name for each DM into the local cache, here the username of the other
    // member, u3. The outer * opens the result, and what is left is empty if there is no such row.
    cached = *db.query_optional_text("SELECT name FROM conversation_cache WHERE id = ?1 AND kind = 'dm'",
                                     {std::string_view(second->id)});
  });
  EXPECT_EQ(cached, "carol");

  seed({{"dm_channels",
         {{{"id", "D-req"},
           {"created_by", "u2"},
           {"created_at", testing::kSeedTime},
           {"members", {{{"user_id", "u2"}, {"accepted_at", testing::kSeedTime}}, {{"user_id", kMlsUser}}}}}}}});
  // The same kind of record goes to one list or the other by whether this user has accepted: D-req
  // has no time for the user, so it is found here and not among the DMs.
  auto requests = run(list_dm_requests(handle(), kMlsUser));
  ASSERT_TRUE(requests) << requests.error().display();
  ASSERT_EQ(requests->size(), 1u);
  EXPECT_EQ((*requests)[0].id, "D-req");
  EXPECT_EQ((*requests)[0].members[1].added_by, "") << "absent in the record";
  auto again = run(list_dm_channels(handle(), kMlsUser));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 2u) << "a request is not listed among the DMs";
}

// The listing records the peer of each DM it lists, so that an export says whom a direct
// conversation is with; a channel, and a conversation this device knows nothing of, have none.
TEST_F(dm_channels, AnExportNamesThePeerOfEachListedDmAndNoneForAChannel) {
  auto with_bob = create({"u2"});
  auto with_carol = create({"u3"});
  ASSERT_TRUE(with_bob && with_carol);
  // The second listing meets the rows the first one wrote, and must leave the recorded peers as
  // they are.
  for (int listing = 0; listing < 2; ++listing) {
    auto listed = run(list_dm_channels(handle(), kMlsUser));
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), 2u);
  }
  std::map<std::string, std::optional<std::string>> peers;
  on_db([&](core::db::Connection& db) {
    // The channel gets a cache row by hand, while c-unknown gets none and is known only through
    // the message inserted below.
    ASSERT_TRUE(db.execute("INSERT INTO conversation_cache (id, kind, name, group_id, group_name) "
                           "VALUES ('c-general', 'channel', 'general', 'g1', 'Group')"));
    for (std::string_view conversation : {std::string_view(with_bob->id), std::string_view(with_carol->id),
                                          std::string_view("c-general"), std::string_view("c-unknown")}) {
      const std::string id = fmt::format("m-{}", conversation);
      ASSERT_TRUE(db.execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, sent_at) "
                             "VALUES (?1, ?2, 'u2', x'00', '2026-01-01 00:00:00')",
                             {std::string_view(id), conversation}));
    }
    auto archive = data_export::collect_export_archive(db, kMlsUser, std::nullopt, "2026-03-04T05:06:07+00:00");
    ASSERT_TRUE(archive) << archive.error().display();
    for (const auto& conversation : archive->conversations) peers[conversation.id] = conversation.peer_user_id;
  });
  // Whole maps are compared, so a conversation missing from the export fails the test. An empty
  // peer means that the conversation was exported but has nobody named.
  EXPECT_EQ(peers, (std::map<std::string, std::optional<std::string>>{{with_bob->id, "u2"},
                                                                       {with_carol->id, "u3"},
                                                                       {"c-general", std::nullopt},
                                                                       {"c-unknown", std::nullopt}}));
}

TEST_F(dm_channels, WithoutLocalTimesTheListStillComesInCreationOrder) {
  auto first = create({"u2"});
  auto second = create({"u3"});
  ASSERT_TRUE(first && second);
  const auto ids_of = [](const std::vector<DmChannel>& dms) {
    std::vector<std::string> out;
    for (const auto& dm : dms) out.push_back(dm.id);
    return out;
  };
  // Neither DM has a local message, so only the creation times can order them, the newest first.
  const std::vector<std::string> newest_first = {second->id, first->id};

  // The local read fails: logged, and the creation times order the list.
  on_db([](core::db::Connection& db) { ASSERT_TRUE(db.execute("ALTER TABLE message RENAME TO message_gone")); });
  auto unread = run(list_dm_channels(handle(), kMlsUser));
  ASSERT_TRUE(unread) << unread.error().display();
  EXPECT_EQ(ids_of(*unread), newest_first);
  EXPECT_NE(log_text().find("[dm] activity order: local read failed: "), std::string::npos);

  // No database open: the list comes, and no name is cached.
  on_db([](core::db::Connection& db) { ASSERT_TRUE(db.execute("DELETE FROM conversation_cache")); });
  std::optional<core::db::Connection> kept;
  // State and target are parameters and not captures, because a coroutine lambda's captures live
  // in the closure object and not in the coroutine's own frame.
  run([](core::AppState& state, std::optional<core::db::Connection>& out) -> boost::asio::awaitable<void> {
    auto turn = co_await state.db()->mutex.lock();
    out = std::move(state.db()->connection);
    // Moving from an optional leaves it holding a moved-from value, so without the reset the state
    // would still seem to have an open connection.
    state.db()->connection.reset();
  }(state(), kept));
  auto closed = run(list_dm_channels(handle(), kMlsUser));
  // The connection goes back before anything is asserted: a failed ASSERT leaves the test at once,
  // and on_db below needs the database again.
  run([](core::AppState& state, std::optional<core::db::Connection>& in) -> boost::asio::awaitable<void> {
    auto turn = co_await state.db()->mutex.lock();
    state.db()->connection = std::move(in);
  }(state(), kept));
  ASSERT_TRUE(closed) << closed.error().display();
  EXPECT_EQ(ids_of(*closed), newest_first);
  std::optional<std::int64_t> rows;
  on_db([&](core::db::Connection& db) { rows = *db.query_optional_integer("SELECT count(*) FROM conversation_cache"); });
  EXPECT_EQ(rows, 0);
}

// A listed DM as the interface reads it: an absent text is null, the members in order.
TEST(DmChannelJson, EveryKeyIsWrittenInOrderAndAbsentTextsAsNull) {
  // The second member sets only the fields it must have, so each optional text left out has to
  // turn up as null.
  const DmChannel dm{.id = "dm1",
                     .created_by = "u1",
                     .created_at = "t1",
                     .last_activity_at = "t2",
                     .members = {DmChannelMember{.user_id = "u1",
                                                 .username = "ada",
                                                 .preferred_name = "Ada",
                                                 .avatar_url = std::nullopt,
                                                 .added_by = "u1",
                                                 .added_at = "t1",
                                                 .accepted_at = "t1"},
                                 DmChannelMember{.user_id = "u2", .added_by = "u1", .added_at = "t1"}}};
  // Compared as text, which fixes the order of the keys as well as their values. An absent text
  // keeps its key and is written as null.
  EXPECT_EQ(to_json(std::vector<DmChannel>{dm}).dump(),
            R"([{"id":"dm1","created_by":"u1","created_at":"t1","last_activity_at":"t2","members":[)"
            R"({"user_id":"u1","username":"ada","preferred_name":"Ada","avatar_url":null,"added_by":"u1",)"
            R"("added_at":"t1","accepted_at":"t1"},)"
            R"({"user_id":"u2","username":null,"preferred_name":null,"avatar_url":null,"added_by":"u1",)"
            R"("added_at":"t1","accepted_at":null}]}])");
}

}  // namespace
}  // namespace venlox::engine::dms
