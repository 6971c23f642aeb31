// The owed cursors of a device: which ride on a catch-up request, that one malformed row
// no longer hides the others, and that a confirmation clears only what it confirmed; then
// the catch-up read before a seal against the testbed: the cursors it carries, the
// envelopes above the device's cursor, the direct-message parts, and a sender who is no
// longer a member.
#include <fmt/format.h>

#include "../support/account_database_fixture.hpp"
#include "../support/joined_group_fixture.hpp"
#include "venlox/core/ds/envelope_calls.hpp"
#include "venlox/engine/messages/owed_cursors.hpp"
#include "venlox/engine/messages/pre_seal_catch_up.hpp"
#include "venlox/engine/messages/seal.hpp"
#include "venlox/engine/mls/ds_reads.hpp"

namespace venlox::engine::testing {
namespace {

using messages::owed_cursor_key;

// Reaches the kv table both through the owed-cursor functions and by raw SQL. Both ways build the
// key with owed_cursor_key, so a test can plant a value the engine would not write and read back
// the exact text it stored.
class OwedCursorsTest : public AccountDatabaseTest {
 protected:
  core::db::Connection& db() { return *conn_; }
  // Stores the value as given and replaces a row under the same key. A failed ASSERT here ends
  // only this helper; the test that called it runs on.
  void put(std::string_view device, std::string_view conversation, std::string value) {
    ASSERT_TRUE(db().execute("INSERT OR REPLACE INTO kv (key, value) VALUES (?1, ?2)",
                             {std::string_view(owed_cursor_key(device, conversation)), std::string_view(value)}));
  }
  std::vector<std::string> conversations(const std::vector<core::CursorAdvance>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.conversation_id);
    return out;
  }
  // Gives nullopt for a missing row and also for a failed query, so an empty result alone does not
  // tell the two apart.
  std::optional<std::string> stored(std::string_view device, std::string_view conversation) {
    auto value = db().query_optional_text("SELECT value FROM kv WHERE key = ?1",
                                          {std::string_view(owed_cursor_key(device, conversation))});
    return value ? *value : std::nullopt;
  }
};

// ctest selects the suites by their lower-case names.
using catch_up_owed_cursors = OwedCursorsTest;

TEST_F(catch_up_owed_cursors, SeventyOwedCursorsSendTheFirstSixtyFourByKey) {
  // Counts down so that insertion order is the reverse of key order; only a read sorted by key
  // puts c00 first. The two-digit padding makes text order agree with number order.
  for (int i = 69; i >= 0; --i) {
    ASSERT_TRUE(messages::upsert_owed_cursor(db(), "d1", fmt::format("c{:02}", i), i + 1, fmt::format("t{}", i)));
  }
  // Shares the conversation id c00 with a d1 row, so a read that did not filter by device would
  // show it. The row after it has a key that ends at the device id, with no conversation, and must
  // not become an entry.
  put("d2", "c00", R"({"seq":99,"at":"x"})");  // another device's
  ASSERT_TRUE(db().execute("INSERT INTO kv (key, value) VALUES ('cursor_owed_d1', '{}')"));
  const auto entries = messages::read_owed_cursors(db(), "d1");
  ASSERT_EQ(entries.size(), 64u);
  // Row i holds seq i + 1 and time "t" + i, so c00 comes back with 1 and t0. The device id in the
  // entry is the one the read asked for, not a part of the stored value.
  EXPECT_EQ(entries.front(), (core::CursorAdvance{.conversation_id = "c00", .device_id = "d1", .last_seq = 1,
                                                  .last_fetched_at = "t0"}));
  // Seventy rows run from c00 to c69; a limit of 64 ends at c63.
  EXPECT_EQ(entries.back().conversation_id, "c63");

  // The six left go with a later request once the first ones are confirmed.
  messages::clear_acknowledged_cursors(db(), "d1", 64u, entries);
  // 70 - 64 leaves c64 to c69. The d2 row for c00 must survive although d1's c00 was just cleared.
  EXPECT_EQ(conversations(messages::read_owed_cursors(db(), "d1")),
            (std::vector<std::string>{"c64", "c65", "c66", "c67", "c68", "c69"}));
  EXPECT_EQ(messages::read_owed_cursors(db(), "d2").size(), 1u);
  EXPECT_TRUE(messages::read_owed_cursors(db(), "d3").empty());
}

TEST_F(catch_up_owed_cursors, AMalformedRowIsSkippedAndNoLongerHidesTheOthers) {
  // Readable rows stand on both sides of the broken ones in key order. A read that stopped at the
  // first bad row would return a-good alone.
  put("d1", "a-good", R"({"seq":3,"at":"t3"})");
  put("d1", "b-no-seq", R"({"at":"t"})");
  // A seq written as text is not converted: "4" makes the row as unreadable as a missing seq does.
  put("d1", "c-text-seq", R"({"seq":"4","at":"t"})");
  put("d1", "d-no-at", R"({"seq":5})");
  put("d1", "e-good", R"({"seq":6,"at":"t6"})");
  put("d1", "f-not-json", "seq=7");
  const auto entries = messages::read_owed_cursors(db(), "d1");
  EXPECT_EQ(conversations(entries), (std::vector<std::string>{"a-good", "e-good"}));
  EXPECT_TRUE(stored("d1", "b-no-seq")) << "an unreadable row is left where it is";

  // The next ingest of such a conversation writes a readable cursor over it.
  ASSERT_TRUE(messages::upsert_owed_cursor(db(), "d1", "f-not-json", 7, "t7"));
  // The unreadable row offers no seq to compare with, so even the low seq 2 is written over it.
  ASSERT_TRUE(messages::upsert_owed_cursor(db(), "d1", "b-no-seq", 2, "t2"));
  EXPECT_EQ(conversations(messages::read_owed_cursors(db(), "d1")),
            (std::vector<std::string>{"a-good", "b-no-seq", "e-good", "f-not-json"}));
}

// Three cursors start alike at seq 5 and then part: c1 stays as sent, c2 grows, and c3 is offered
// a lower seq.
TEST_F(catch_up_owed_cursors, AConfirmationClearsOnlyCursorsThatDidNotGrowMeanwhile) {
  ASSERT_TRUE(messages::upsert_owed_cursor(db(), "d1", "c1", 5, "t5"));
  ASSERT_TRUE(messages::upsert_owed_cursor(db(), "d1", "c2", 5, "t5"));
  ASSERT_TRUE(messages::upsert_owed_cursor(db(), "d1", "c3", 5, "t5"));
  // Keeps what the request carried. Clearing compares the stored rows with this list, so it has to
  // be read before the later upserts.
  const auto sent = messages::read_owed_cursors(db(), "d1");
  ASSERT_EQ(sent.size(), 3u);
  ASSERT_TRUE(messages::upsert_owed_cursor(db(), "d1", "c2", 8, "t8"));  // ingested further after the request
  ASSERT_TRUE(messages::upsert_owed_cursor(db(), "d1", "c3", 4, "t4"));  // never moves back
  // The lower seq changes neither field: the time stays t5 as well, so seq and time still belong
  // to the same ingest.
  EXPECT_EQ(*stored("d1", "c3"), R"({"seq":5,"at":"t5"})");

  // A missing count and a count of zero both mean that nothing was confirmed, and all three rows
  // must stay for a later request.
  for (const std::optional<std::uint32_t> nothing : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0u}}) {
    messages::clear_acknowledged_cursors(db(), "d1", nothing, sent);
    EXPECT_EQ(messages::read_owed_cursors(db(), "d1").size(), 3u);
  }
  // c1 and c3 are still at the sent seq 5 and go. c2 was sent at 5 but now holds 8, so it stays,
  // although the count of 3 covers it too.
  messages::clear_acknowledged_cursors(db(), "d1", 3u, sent);
  const auto left = messages::read_owed_cursors(db(), "d1");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], (core::CursorAdvance{.conversation_id = "c2", .device_id = "d1", .last_seq = 8, .last_fetched_at = "t8"}));
}

// Drives the pre-seal step against the testbed and looks at it from both ends: the device's own
// database, and the service's world with the request bodies it received.
class PreSealCatchUpTest : public JoinedGroupTest {
 protected:
  // The state reads of the pre-seal step (the group's own catch-up asks without the
  // membership version).
  std::vector<nlohmann::json> catch_up_bodies() {
    // Collects over the whole test, not since the last call, so the sizes expected below are
    // running totals: 2, then 4, then 5.
    std::vector<nlohmann::json> out;
    for (const auto& body : bodies_sent_to(core::kCatchUpPath)) {
      auto parsed = nlohmann::json::parse(body);
      if (parsed.value("want_membership_version", false)) out.push_back(std::move(parsed));
    }
    return out;
  }
  // Nullopt means the service holds no cursor for this user, device and conversation together. The
  // result is filled inside the callback, so on_world has to run it before returning.
  std::optional<std::int64_t> testbed_cursor(const std::string& conversation_id) {
    std::optional<std::int64_t> out;
    on_world([&](testbed::DsWorld& world) {
      auto found = world.device_cursors.find(testbed::device_cursor_key(kMlsUser, kMlsDevice, conversation_id));
      if (found != world.device_cursors.end()) out = found->second.last_seq;
    });
    return out;
  }
  // The same id goes into the seal's binding and into the request; the two must agree for the
  // envelope to be the one that was sealed.
  void post_envelope(const std::string& id, std::string_view text) {
    auto sealed = messages::seal_application_message(db(), state().ds().signers, kConversation,
                                                     crypto::Bytes(text.begin(), text.end()),
                                                     messages::control_envelope_binding(kConversation, id));
    ASSERT_TRUE(sealed) << sealed.error().display();
    auto sent = run(core::ds_send_message(handle(), messages::control_envelope_request(id, kConversation, *sealed, "h")));
    ASSERT_TRUE(sent) << sent.error().display();
  }
  // Hands back an empty response after a failed call, so the test reports the error and goes on
  // instead of reading a missing value.
  core::CatchUpResponse catch_up(core::CatchUpRequest request) {
    auto answer = run(core::ds_catch_up(handle(), std::move(request)));
    EXPECT_TRUE(answer) << answer.error().display();
    return answer ? std::move(*answer) : core::CatchUpResponse{};
  }
};

using catch_up_pre_seal = PreSealCatchUpTest;

TEST_F(catch_up_pre_seal, TheReadCarriesOwedCursorsAndTheConfirmationClearsThem) {
  // Version 4 is set only in the service's world, so finding it in the summary shows that it came
  // from an answer.
  on_world([](testbed::DsWorld& world) {
    world.conversations.at(kConversation).membership_version = 4;
    // The log holds two envelopes, so a cursor at 2 is one the service takes.
    world.envelope_logs[kConversation].conversation_id = kConversation;
    world.envelope_logs[kConversation].last_seq = 2;
  });
  ASSERT_TRUE(messages::upsert_owed_cursor(db(), kMlsDevice, kConversation, 2, "2026-01-01T00:00:02+00:00"));
  ASSERT_TRUE(messages::upsert_owed_cursor(db(), kMlsDevice, "c-elsewhere", 9, "t9"));  // not a conversation of ours

  auto pre_seal = run(messages::pre_seal_catch_up(handle(), kConversation, kMlsUser, "send_message"));
  ASSERT_TRUE(pre_seal) << pre_seal.error().display();
  EXPECT_EQ(pre_seal->mls_group_id, kConversation);
  EXPECT_EQ(pre_seal->mls_key, kConversation);
  // Summary fields not named here must hold their defaults, since the whole struct is compared.
  EXPECT_EQ(pre_seal->summary, (messages::CatchUpSummary{.membership_version = 4u, .authorized = true, .kind = "group"}));

  const auto bodies = catch_up_bodies();
  ASSERT_EQ(bodies.size(), 2u) << "not in the map yet: one read before the group's catch-up, whose own view "
                                  "replaces it, and none after";
  EXPECT_EQ(bodies[0]["want_envelopes"], false);
  EXPECT_EQ(bodies[0]["want_dm"], true);
  EXPECT_EQ(bodies[0]["want_membership_version"], true);
  EXPECT_EQ(bodies[0]["want_blocked"], true);
  EXPECT_FALSE(bodies[0].contains("pending_in_suite"));
  // Both owed cursors ride along, the one for c-elsewhere too: the request is not limited to the
  // conversation being sealed for.
  ASSERT_EQ(bodies[0]["advance"].size(), 2u);
  EXPECT_EQ(bodies[1]["want_dm"], true);
  EXPECT_EQ(bodies[1]["want_blocked"], true);
  EXPECT_FALSE(bodies[1].contains("advance")) << "the group's catch-up carries no cursors";
  EXPECT_EQ(testbed_cursor(kConversation), 2);
  EXPECT_EQ(testbed_cursor("c-elsewhere"), std::nullopt);
  // The answer confirmed one of the two; the request carried both, so both were cleared: the
  // unknown conversation is the service's to ignore, not ours to send forever.
  EXPECT_TRUE(run(messages::read_owed_cursors(handle())).empty());
  // The step leaves the conversation in the map. The next call depends on this to skip its early
  // read.
  EXPECT_EQ(mls::conversation_group_id(state(), kConversation), kConversation);

  // In the map now: no read before the group's catch-up. The group's catch-up failing (its
  // own read refused) is only logged, and the state is read once after it.
  answer_once(core::kCatchUpPath, 500, "down");
  auto again = run(messages::pre_seal_catch_up(handle(), kConversation, kMlsUser, "send_message"));
  ASSERT_TRUE(again) << again.error().display();
  // Two bodies from the first call plus two from this one make 4. The step still succeeds, because
  // the later read supplies the state.
  EXPECT_EQ(catch_up_bodies().size(), 4u) << "the refused view and the read after it";
  EXPECT_NE(log_text().find("[messages] send_message: catch_up_mls_group for c1: "), std::string::npos) << log_text();

  // A group's catch-up that read the state answers the step: nothing is read after it, and
  // the version is the one the service holds now.
  on_world([](testbed::DsWorld& world) { world.conversations.at(kConversation).membership_version = 5; });
  auto third = run(messages::pre_seal_catch_up(handle(), kConversation, kMlsUser, "send_message"));
  ASSERT_TRUE(third) << third.error().display();
  // 4 + 1 = 5: the single new body is the group's own read.
  EXPECT_EQ(catch_up_bodies().size(), 5u) << "only the group's catch-up read the state";
  EXPECT_EQ(third->summary, (messages::CatchUpSummary{.membership_version = 5u, .authorized = true, .kind = "group"}));
}

TEST_F(catch_up_pre_seal, ASenderWhoIsNoLongerAMemberIsStoppedAndForgotten) {
  // This first call fills the map; without it, the empty lookup at the end would hold even if
  // nothing had been removed.
  ASSERT_TRUE(run(messages::pre_seal_catch_up(handle(), kConversation, kMlsUser, "send_message")));
  ASSERT_TRUE(mls::conversation_group_id(state(), kConversation));
  on_world([](testbed::DsWorld& world) {
    auto& roster = world.conversations.at(kConversation).roster;
    // Only the user's roster entry goes. The conversation still exists, so the refusal is about
    // membership and not about an unknown conversation.
    std::erase_if(roster, [](const testbed::DsRosterMember& m) { return m.user_id == kMlsUser; });
  });
  auto refused = run(messages::pre_seal_catch_up(handle(), kConversation, kMlsUser, "send_message"));
  ASSERT_FALSE(refused);
  // Pins the error's type as well as its text, since callers can tell this case apart by
  // downcasting. It must also count as permanent.
  EXPECT_NE(refused.error().downcast<core::NotAMember>(), nullptr);
  EXPECT_EQ(refused.error().display(), "you are not a member of this conversation");
  EXPECT_TRUE(core::is_permanent_failure(refused.error()));
  // With the mapping gone, a later call begins like one for a conversation this device has not
  // met.
  EXPECT_EQ(mls::conversation_group_id(state(), kConversation), std::nullopt);
}

TEST_F(catch_up_pre_seal, TheAnswerListsTheEnvelopesAboveTheDevicesCursor) {
  post_envelope("01J00000000000000000000011", "one");
  post_envelope("01J00000000000000000000012", "two");
  core::CatchUpRequest request{.conversation_id = kConversation, .want_envelopes = true, .user_id = kMlsUser,
                               .device_id = kMlsDevice};
  auto all = catch_up(request);
  ASSERT_EQ(all.envelopes.size(), 2u);
  // The count is absent, not zero, when the request carried no cursors. The owed-cursor clearing
  // takes the same optional count.
  EXPECT_EQ(all.advanced, std::nullopt) << "nothing was carried";
  auto first = api::read_wire_text<core::EnvelopeWire>(all.envelopes[0].dump());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->id, "01J00000000000000000000011");
  EXPECT_EQ(first->sender_id, "sealed");
  EXPECT_EQ(first->kind, "message");
  EXPECT_TRUE(first->ciphertext.starts_with("mls:"));
  EXPECT_EQ(first->seq, 1u);
  EXPECT_EQ(first->target_message_id, std::nullopt);
  auto second = api::read_wire_text<core::EnvelopeWire>(all.envelopes[1].dump());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->seq, 2u);
  // Arrival has to be present on both envelopes here and must rise strictly with seq.
  EXPECT_GT(*second->arrival, *first->arrival);

  // The cursor the request carries is applied before the envelopes are chosen.
  request.advance = {{.conversation_id = kConversation, .device_id = kMlsDevice, .last_seq = 1, .last_fetched_at = "t"},
                     {.conversation_id = kConversation, .device_id = "someone-else", .last_seq = 2, .last_fetched_at = "t"}};
  auto rest = catch_up(request);
  // One of the two carried cursors is counted. The device's cursor now stands at 1, so only the
  // envelope with seq 2 lies above it.
  EXPECT_EQ(rest.advanced, 1u);
  ASSERT_EQ(rest.envelopes.size(), 1u);
  EXPECT_EQ(rest.envelopes[0]["id"], "01J00000000000000000000012");

  // A watermark only moves forward.
  const auto advance = [&](std::int64_t seq) {
    core::WatermarkAdvance body{.conversation_id = kConversation, .user_id = kMlsUser, .device_id = kMlsDevice,
                                .last_seq = seq, .last_fetched_at = "t"};
    auto bytes = core::write_request_body(api::to_wire_json(body), "ds_post");
    auto answer = run(core::ds_post(std::move(*bytes), handle(), std::string(core::kWatermarkAdvancePath),
                                    core::RequestClass::Write));
    EXPECT_TRUE(answer && answer->status == 200);
  };
  advance(2);
  // The service answers 200 to the step back to 0 as well, but the cursor stays at 2.
  advance(0);
  EXPECT_EQ(testbed_cursor(kConversation), 2);
  // With no cursor carried, the stored one decides: both envelopes are at or below 2, so the
  // answer is empty.
  request.advance.clear();
  EXPECT_TRUE(catch_up(request).envelopes.empty());
}

TEST_F(catch_up_pre_seal, ADirectConversationAnswersItsRecordBlocksAndPendingState) {
  const nlohmann::json dm = {{"id", "dm1"},
                             {"created_by", kMlsUser},
                             {"created_at", "2026-01-01T00:00:00+00:00"},
                             {"members", {{{"user_id", kMlsUser}}, {{"user_id", kMemberUser}}}}};
  // The same record goes into both users' directories, while the block sits only in the other
  // member's. The blocked flag therefore has to come from looking at that side.
  seed({{"conversations",
         {{{"id", "dm1"},
           {"kind", "dm"},
           {"roster",
            {{{"user_id", kMlsUser}, {"member_since", "2026-01-01T00:00:00+00:00"}},
             {{"user_id", kMemberUser}, {"member_since", "2026-01-01T00:00:00+00:00"}}}}}}},
        {"directories", {{kMlsUser, {{"dms", {dm}}}}, {kMemberUser, {{"dms", {dm}}, {"blocks", {{{"user_id", kMlsUser}, {"blocked_at", "t"}}}}}}}}});
  core::CatchUpRequest request{.conversation_id = "dm1", .want_dm = true, .want_membership_version = true,
                               .pending_in_suite = 82, .want_blocked = true, .user_id = kMlsUser,
                               .device_id = kMlsDevice};
  const auto answer = catch_up(request);
  EXPECT_TRUE(answer.authorized);
  EXPECT_EQ(answer.kind, "dm");
  ASSERT_TRUE(answer.dm);
  EXPECT_EQ(answer.dm->members.size(), 2u);
  EXPECT_EQ(answer.blocked, true) << "the other side blocked this user";
  // The seeded conversation sets no version, and the answer reports that as 0.
  EXPECT_EQ(answer.membership_version, 0u);
  ASSERT_TRUE(answer.pending);
  EXPECT_FALSE(answer.pending->welcome_pending);
  // A missing count turns into 0 and fails the check just as a real zero would.
  EXPECT_GT(answer.pending->unclaimed_key_packages.value_or(0), 0u) << "the fixture published key packages";
  EXPECT_EQ(answer.pending->has_last_resort_key_package, true);

  // Turns an answer already in hand into the summary, without another request; the record and the
  // block flag pass through unchanged.
  const auto summary = messages::pre_seal_catch_up_step(answer);
  EXPECT_EQ(summary.dm, answer.dm);
  EXPECT_EQ(summary.blocked, true);

  request.want_dm = false;
  request.want_blocked = false;
  request.pending_in_suite.reset();
  // What was not asked for comes back absent. An absent block flag thus means "not asked", which
  // is different from false.
  const auto bare = catch_up(request);
  EXPECT_EQ(bare.dm, std::nullopt);
  EXPECT_EQ(bare.blocked, std::nullopt);
  EXPECT_EQ(bare.pending, std::nullopt);
}

}  // namespace
}  // namespace venlox::engine::testing
