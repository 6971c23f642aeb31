// Reactions read in batches (distinct ids, 200 per lookup, at most four lookups open, merged
// in batch order whatever order they answer in, the first failure failing the whole read),
// one message's list taken from its own entry, only members of the message's conversation
// counted (each once), adds and removes against the testbed's delivery service for the
// signed-in user only, and a lookup that answers only about messages of the signer's own
// conversations.
#include <gtest/gtest.h>

#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "../../support/joined_group_fixture.hpp"
#include "venlox/core/ds/message_lookup.hpp"
#include "venlox/engine/reading/reactions.hpp"

namespace venlox::engine {
namespace {

namespace asio = boost::asio;
using reading::Reaction;
using reading::ReactionTable;
using testing::kMemberUser;
using testing::kMlsUser;

// Makes one entry with one reaction. Two calls with the same id give two competing entries for
// that message, not one entry with two reactions.
core::MessageReactions reacted(std::string id, std::string emoji, std::vector<std::string> users) {
  return core::MessageReactions{std::move(id), {core::ReactionWire{std::move(emoji), std::move(users)}}};
}

// A stand-in lookup: answers each batch after a delay that shrinks with the batch's index
// (so later batches answer first), records the batches and how many were open at once.
struct FakeLookup {
  std::vector<std::vector<std::string>> batches;
  std::size_t open = 0;
  std::size_t most_open = 0;
  // A batch whose first id has no reply here is answered with an empty list, which stands for a
  // service that knows no reactions for it.
  std::map<std::string, std::vector<core::MessageReactions>> replies;  // by first id of a batch
  std::optional<std::string> failing_first_id;

  reading::ReactionLookup fn() {
    // The lambda keeps a pointer to this fake, so the fake must outlive the whole read; the tests
    // hold it as a local while the read runs to its end.
    return [this](std::vector<std::string> ids) -> asio::awaitable<core::CoreResult<std::vector<core::MessageReactions>>> {
      // Taken before the first suspension, so it is the batch's place in the order of starting,
      // whatever order the batches finish in.
      const std::size_t index = batches.size();
      batches.push_back(ids);
      most_open = std::max(most_open, ++open);
      // Batch 0 waits 20 ms, batch 1 waits 19 ms, and from batch 19 on the wait is 1 ms; the cap
      // keeps the unsigned subtraction from going below that.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20 - std::min<std::size_t>(index, 19)));
      co_await timer.async_wait(asio::use_awaitable);
      --open;
      // Reading the first id needs a batch that is not empty, which holds as long as an empty
      // request starts no lookup.
      if (failing_first_id && ids.front() == *failing_first_id)
        co_return std::unexpected(core::CoreError::message("lookup refused"));
      co_return replies[ids.front()];
    };
  }
};

std::vector<std::string> numbered(int count) {
  std::vector<std::string> out;
  // The zero padding makes text order equal number order, so sorting the ids leaves the batch
  // borders where the tests expect them; unpadded, "m10" would sort before "m2".
  for (int i = 0; i < count; ++i) out.push_back(fmt::format("m{:04}", i));
  return out;
}

// Users u1 to u5 in conversation "c", which holds the messages named.
reading::ReactionAudience five_members_for(std::vector<std::string> message_ids) {
  reading::ReactionAudience audience;
  // Both maps are needed to count a reaction: the message leads to its conversation, and the
  // conversation to its members.
  audience.members_of_conversation["c"] = {"u1", "u2", "u3", "u4", "u5"};
  for (auto& id : message_ids) audience.conversation_of_message[std::move(id)] = "c";
  return audience;
}

class ReactionsTest : public testing::MlsTestbedTest {
 protected:
  // With the default audience no message has a conversation, so no reaction would count; that is
  // enough for tests about batches and errors.
  core::CoreResult<ReactionTable> read_table(std::vector<std::string> ids, FakeLookup& fake,
                                             reading::ReactionAudience audience = {}) {
    return run(reading::read_reaction_table(std::move(ids), fake.fn(), std::move(audience)));
  }
  // Fills the service's side only. A test that needs the message in the local database inserts
  // that row itself.
  void seed_conversation() {
    seed({{"conversations",
           {{{"id", "c1"},
             {"kind", "group"},
             {"roster", {{{"user_id", kMlsUser}, {"member_since", "2026-01-01T00:00:00Z"}}}}}}},
          {"messages", {{{"id", "M"}, {"conversation_id", "c1"}}, {{"id", "elsewhere"}, {"conversation_id", "c2"}}}}});
  }
};

TEST_F(ReactionsTest, BatchesAreDistinctBoundedAndMergedInBatchOrder) {
  // The 401 ids make batches of 200, 200 and 1, few enough to be open together. The last case
  // sends 2,050 ids of which 2,000 are distinct, so ten full batches share four places.
  const struct {
    std::string name;
    std::vector<std::string> ids;
    std::vector<std::size_t> batch_sizes;
    std::size_t most_open;
  } cases[] = {
      {"no ids, no lookup", {}, {}, 0},
      {"one id asked three times", {"a", "a", "a"}, {1}, 1},
      {"401 distinct ids", numbered(401), {200, 200, 1}, 3},
      {"2,000 ids with repeats", [] { auto v = numbered(2000); auto again = numbered(50); v.insert(v.end(), again.begin(), again.end()); return v; }(),
       std::vector<std::size_t>(10, 200), 4},
  };
  for (const auto& c : cases) {
    FakeLookup fake;
    auto table = read_table(c.ids, fake);
    ASSERT_TRUE(table) << c.name;
    std::vector<std::size_t> sizes;
    for (const auto& b : fake.batches) sizes.push_back(b.size());
    EXPECT_EQ(sizes, c.batch_sizes) << c.name;
    // An exact match and not just an upper bound: a read that ran its batches one after another
    // would fail here too.
    EXPECT_EQ(fake.most_open, c.most_open) << c.name;
    std::set<std::string> distinct(c.ids.begin(), c.ids.end());
    // The fake answers nothing in these cases, yet each distinct id must get an entry, with an
    // empty list.
    EXPECT_EQ(table->size(), distinct.size()) << c.name;
    for (const auto& [id, reactions] : *table) EXPECT_TRUE(reactions.empty()) << c.name << " " << id;
  }

  // Later batches answer first; the merge still follows batch order, so the entry of the
  // last batch that names an id wins, and ids nobody asked for are dropped.
  FakeLookup fake;
  // The 450 ids split into batches that start at m0000, m0200 and m0400, which is why the replies
  // are keyed by those three ids.
  const auto ids = numbered(450);
  // m0300 was asked for in the second batch, but all three replies name it, so the merge has to
  // choose between four entries.
  fake.replies["m0000"] = {reacted("m0001", "\U0001F44D", {"u1", "u2", "u1"}), reacted("m0300", "\U0001F600", {"u1"}),
                           reacted("stranger", "\U0001F601", {"u3"})};
  fake.replies["m0200"] = {reacted("m0300", "\U0001F602", {"u2"})};
  fake.replies["m0400"] = {reacted("m0300", "\U0001F603", {"u4"}), reacted("m0300", "\U0001F604", {"u5"})};
  // "stranger" is given a conversation and members, so its absence from the table can only come
  // from its not having been asked for.
  auto table = read_table(ids, fake, five_members_for({"m0001", "m0300", "stranger"}));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->at("m0001"), (std::vector<Reaction>{{"\U0001F44D", {"u1", "u2"}, 2}}))
      << "a repeated user counts once";
  // The second entry of the last batch wins. Batch 0 has the longest wait and answers last, so a
  // merge in order of arrival would show the reaction of u1 instead.
  EXPECT_EQ(table->at("m0300"), (std::vector<Reaction>{{"\U0001F604", {"u5"}, 1}}));
  EXPECT_FALSE(table->contains("stranger"));
  EXPECT_TRUE(table->at("m0002").empty());
  EXPECT_EQ(reading::reaction_table_json({{"m1", {{"x", {"u1", "u2"}, 2}}}, {"m2", {}}}).dump(),
            R"({"m1":[{"emoji":"x","user_ids":["u1","u2"],"count":2}],"m2":[]})");
}

TEST_F(ReactionsTest, OneFailedBatchFailsTheReadAndStopsLaterBatches) {
  FakeLookup fake;
  // The failing batch is also the slowest of the first four, so others can finish and make room
  // before it fails. That is why the test sets only an upper bound on the batches started.
  fake.failing_first_id = "m0000";
  auto table = read_table(numbered(2000), fake);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().display(), "lookup refused");
  EXPECT_LT(fake.batches.size(), 10u) << "no batch starts once one has failed";
}

TEST_F(ReactionsTest, OneMessagesListIsTheEntryOfThatMessage) {
  // The entry of another message comes first, so code that took the first entry of the reply would
  // show the heart instead of the reaction to "mine".
  const std::vector<core::MessageReactions> reply{reacted("other", "\u2764\uFE0F", {"u1"}),
                                                  reacted("mine", "\U0001F389", {"u2"})};
  // Both users are members, so it is the choice of the entry, not the member filter, that decides
  // the first result.
  const reading::MemberIds members{"u1", "u2"};
  EXPECT_EQ(reading::reactions_for_id(reply, "mine", &members), (std::vector<Reaction>{{"\U0001F389", {"u2"}, 1}}));
  EXPECT_TRUE(reading::reactions_for_id(reply, "mine", nullptr).empty()) << "no group here: nobody counts";
  EXPECT_TRUE(reading::reactions_for_id(reply, "absent", &members).empty());
  EXPECT_TRUE(reading::reactions_for_id({}, "mine", &members).empty());
}

// This device (u1) and u2 in the group of conversation c1, which holds the message "M" here
// and on the service; "elsewhere" is a message of a conversation u1 is not in.
class GroupReactionsTest : public testing::JoinedGroupTest {
 protected:
  void SetUp() override {
    JoinedGroupTest::SetUp();
    // A fatal failure in the base SetUp returns from that function only; without this check the
    // seeding would go on with a half-made fixture.
    if (HasFatalFailure()) return;
    seed({{"conversations",
           {{{"id", "c2"},
             {"kind", "group"},
             {"roster", {{{"user_id", "u3"}, {"member_since", "2026-01-01T00:00:00Z"}}}}}}},
          {"messages", {{{"id", "M"}, {"conversation_id", "c1"}}, {{"id", "elsewhere"}, {"conversation_id", "c2"}}}}});
    // The local row ties "M" to c1 on this device. "elsewhere" gets no such row and is known to
    // the service alone.
    under_db_lock(state(), [](core::db::Connection& db) {
      ASSERT_TRUE(db.execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) "
                             "VALUES ('M', 'c1', 'u2', X'ab', 'hi', '2026-01-01T00:00:00Z')"));
    });
  }
  core::CoreResult<void> change(reading::ReactionChange kind, std::string id, std::string user, std::string emoji) {
    return run(reading::change_reaction(handle(), kind, std::move(id), std::move(user), std::move(emoji)));
  }
};

TEST_F(GroupReactionsTest, AddAndRemoveReachTheServiceAndOthersReadThem) {
  using reading::ReactionChange;
  ASSERT_TRUE(change(ReactionChange::add, "M", kMlsUser, "\U0001F44D"));
  ASSERT_TRUE(change(ReactionChange::add, "M", kMlsUser, "\U0001F44D")) << "adding twice is accepted";
  // "M" is asked for twice and "X" is unknown: the table must hold one entry for each, and a
  // single lookup must do for all three.
  auto table = run(reading::get_reactions_for_messages(handle(), {"M", "M", "X"}));
  ASSERT_TRUE(table) << table.error().display();
  EXPECT_EQ(reading::reaction_table_json(*table).dump(),
            R"({"M":[{"emoji":"👍","user_ids":["u1"],"count":1}],"X":[]})");
  EXPECT_EQ(bodies_sent_to("/v1/messages/lookup").size(), 1u);
  // The caller never passed a conversation; the c1 in the body is looked up from the message's
  // local row.
  EXPECT_EQ(nlohmann::json::parse(bodies_sent_to("/v1/reactions/add").front()),
            nlohmann::json::parse(R"({"message_id":"M","emoji":"👍","user_id":"u1","conversation_id":"c1"})"));

  auto one = run(reading::get_reactions(handle(), "M"));
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::vector<Reaction>{{"\U0001F44D", {"u1"}, 1}}));

  ASSERT_TRUE(change(ReactionChange::remove, "M", kMlsUser, "\U0001F44D"));
  ASSERT_TRUE(change(ReactionChange::remove, "M", kMlsUser, "\U0001F44D")) << "removing an absent one is accepted";
  table = run(reading::get_reactions_for_messages(handle(), {"M"}));
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->at("M").empty());

  const std::size_t sent_before = bodies_sent_to("/v1/reactions/add").size();
  // The first two are refused on the device, before anything is sent. The last two are sent, and
  // the service's own status and text come back unchanged in the error.
  const struct {
    std::string id, user, emoji, error;
    bool reaches_service;
  } refused[] = {
      {"M", kMemberUser, "\U0001F44D", "a reaction is changed only by the user who signed in", false},
      {"M", "u9", "\U0001F44D", "a reaction is changed only by the user who signed in", false},
      {"nowhere", kMlsUser, "\U0001F44D",
       R"(ds_post /v1/reactions/add 404 Not Found: {"error":"not_found","message":"no such message"})", true},
      {"elsewhere", kMlsUser, "\U0001F44D",
       R"(ds_post /v1/reactions/add 403 Forbidden: {"error":"forbidden","message":"not a member of the conversation"})",
       true},
  };
  // The count starts at the two adds made above, stays at 2 for the two local refusals, then goes
  // to 3 and 4.
  std::size_t expected_sent = sent_before;
  for (const auto& r : refused) {
    auto answer = change(ReactionChange::add, r.id, r.user, r.emoji);
    ASSERT_FALSE(answer) << r.id << " " << r.user;
    EXPECT_EQ(answer.error().display(), r.error);
    if (r.reaches_service) ++expected_sent;
    EXPECT_EQ(bodies_sent_to("/v1/reactions/add").size(), expected_sent) << r.id << " " << r.user;
  }
  auto table_after = run(reading::get_reactions_for_messages(handle(), {"M"}));
  ASSERT_TRUE(table_after);
  EXPECT_TRUE(table_after->at("M").empty()) << "refused changes leave the reactions as they were";
}

// What the service says about "M" against what the message shows: only members of c1 (u1,
// u2) count, each once per emoji, whatever the service names.
TEST_F(GroupReactionsTest, OnlyMembersOfTheConversationAreCounted) {
  std::vector<std::string> ten_thousand;
  for (int i = 0; i < 10'000; ++i) ten_thousand.push_back(fmt::format("x{}", i));
  std::vector<std::string> members_among_them = ten_thousand;
  // The one member sits in the middle of the list, so a check that looked only at the first or
  // last ids would miss it.
  members_among_them.insert(members_among_them.begin() + 5000, kMemberUser);
  // The names shown keep the service's order: with both members it names u2 before u1, and so must
  // the result.
  const struct {
    std::string name;
    std::vector<std::string> service_says;
    std::vector<std::string> shown;  // empty: the entry is not shown at all
  } cases[] = {
      {"this user's own", {kMlsUser}, {kMlsUser}},
      {"another member's", {kMemberUser}, {kMemberUser}},
      {"both members", {kMemberUser, kMlsUser}, {kMemberUser, kMlsUser}},
      {"a made-up user", {"u9"}, {}},
      {"a user of another conversation", {"u3"}, {}},
      {"a member named three times", {kMemberUser, kMemberUser, kMemberUser}, {kMemberUser}},
      {"10,000 made-up users", ten_thousand, {}},
      {"10,000 made-up users around one member", members_among_them, {kMemberUser}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes into the service's data directly, since the normal add accepts only the signed-in
    // user. The assignment replaces the reactions of the case before.
    on_world([&](testbed::DsWorld& world) {
      world.messages["M"].reactions = {core::ReactionWire{"\U0001F44D", c.service_says}};
    });
    auto table = run(reading::get_reactions_for_messages(handle(), {"M"}));
    ASSERT_TRUE(table) << table.error().display();
    // The batch read and the single read are held to the same answer, so the member filter cannot
    // apply to just one of them.
    auto one = run(reading::get_reactions(handle(), "M"));
    ASSERT_TRUE(one) << one.error().display();
    const std::vector<Reaction> expected =
        c.shown.empty() ? std::vector<Reaction>{}
                        : std::vector<Reaction>{{"\U0001F44D", c.shown, static_cast<std::uint32_t>(c.shown.size())}};
    EXPECT_EQ(table->at("M"), expected);
    EXPECT_EQ(*one, expected);
  }
}

TEST_F(GroupReactionsTest, TheLookupAnswersOnlyAboutTheSignersConversations) {
  on_world([](testbed::DsWorld& world) {
    world.messages["M"].reactions = {core::ReactionWire{"\U0001F44D", {"u2"}}};
    // The reaction really exists at the service, so an empty list for "elsewhere" means it was
    // withheld and not that there was none.
    world.messages["elsewhere"].reactions = {core::ReactionWire{"\U0001F44E", {"u3"}}};
  });
  auto table = run(reading::get_reactions_for_messages(handle(), {"M", "elsewhere"}));
  ASSERT_TRUE(table) << table.error().display();
  EXPECT_EQ(reading::reaction_table_json(*table).dump(), R"({"M":[{"emoji":"👍","user_ids":["u2"],"count":1}],"elsewhere":[]})")
      << "reactions in a conversation the signer is not in stay unseen";

  // The table above could be empty because the device filtered it, so the service is asked
  // directly here. A message of a foreign conversation must answer just like one that does not
  // exist: no conversation and no reactions.
  const struct {
    std::string id;
    std::optional<std::string> conversation;
  } cases[] = {{"M", "c1"}, {"elsewhere", std::nullopt}, {"nowhere", std::nullopt}};
  for (const auto& c : cases) {
    auto answer = run(core::ds_lookup_messages(
        handle(), core::MessageLookupRequest{.message_id = c.id, .user_id = kMlsUser, .reactions_for = {c.id}}));
    ASSERT_TRUE(answer) << c.id << ": " << answer.error().display();
    EXPECT_EQ(answer->conversation_id, c.conversation) << c.id;
    EXPECT_EQ(answer->reactions.size(), c.conversation ? 1u : 0u) << c.id;
  }
}

TEST_F(ReactionsTest, ChangesNeedAnOpenDatabaseAndSendItsConversation) {
  seed_conversation();
  ASSERT_TRUE(state().db()->connection->execute(
      "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) "
      "VALUES ('M', 'c1', 'u2', X'ab', 'hi', '2026-01-01T00:00:00Z')"));
  ASSERT_TRUE(run(reading::change_reaction(handle(), reading::ReactionChange::add, "M", kMlsUser, "\u2705")));
  EXPECT_EQ(nlohmann::json::parse(bodies_sent_to("/v1/reactions/add").back())["conversation_id"], "c1");

  // Closing the connection takes away the place where the message's conversation is looked up, so
  // the change must fail before any request is made.
  state().db()->connection.reset();
  auto closed = run(reading::change_reaction(handle(), reading::ReactionChange::remove, "M", kMlsUser, "\u2705"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "Not signed in");
  EXPECT_TRUE(bodies_sent_to("/v1/reactions/remove").empty());
}

// What counts as a reaction, the same rule for what is sent and what is shown.
TEST(ReactionEmoji, IsOneEmojiOfAtMost64Bytes) {
  // Each of these is one emoji to the reader but may be many code points: the subdivision flag has
  // seven, of four bytes each, so its 28 bytes fit the limit, which counts bytes.
  const std::string_view emoji[] = {
      "\U0001F44D",                                   // thumbs up
      "\U0001F44D\U0001F3FD",                         // with a skin tone
      "\u2764\uFE0F",                                 // heart with its variation selector
      "\U0001F468\u200D\U0001F469\u200D\U0001F467",  // a family joined by ZWJ
      "\U0001F1EB\U0001F1F7",                         // a flag
      "1\uFE0F\u20E3",                                // a keycap
      "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F",  // a subdivision flag
  };
  for (auto e : emoji) EXPECT_EQ(reading::reaction_emoji_problem(e), std::nullopt) << e;
  // Seventeen thumbs of four bytes make 68 bytes; sixteen would be exactly 64. Each character is a
  // real emoji, so nothing but the length can refuse it.
  const std::string long_one = [] {
    std::string s;
    for (int i = 0; i < 17; ++i) s += "\U0001F44D";
    return s;
  }();
  // One character that does not belong refuses the whole text, even next to a real emoji. The last
  // case is a thumbs up cut off after three of its four bytes, which is not valid UTF-8.
  const struct {
    std::string emoji, problem;
  } refused[] = {
      {"", "a reaction emoji is empty"},
      {long_one, "a reaction emoji is 68 bytes; the limit is 64"},
      {"x", "a reaction emoji holds a character that is not part of an emoji"},
      {"<b>", "a reaction emoji holds a character that is not part of an emoji"},
      {"\U0001F44D ", "a reaction emoji holds a character that is not part of an emoji"},
      {"\u202E\U0001F44D", "a reaction emoji holds a character that is not part of an emoji"},
      {"\U0001F44D\x07", "a reaction emoji holds a character that is not part of an emoji"},
      {"\xF0\x9F\x91", "a reaction emoji holds a character that is not part of an emoji"},
  };
  for (const auto& r : refused) EXPECT_EQ(reading::reaction_emoji_problem(r.emoji), r.problem) << r.emoji;
}

// A service that hands back 10,000 reactions for one message, a 100 KB "emoji" of direction
// controls and markup, and user ids that are no user ids: the message shows the first 64
// real reactions, each with the real user ids only.
TEST(ReactionEmoji, WhatTheServiceHandsBackIsBoundedAndChecked) {
  std::vector<core::ReactionWire> wire;
  std::string hostile;
  while (hostile.size() < 100 * 1024) hostile += "\u202E<img src=x onerror=alert(1)>";
  // The user of this entry is a member with a proper id, so only the emoji can be the reason to
  // leave it out.
  wire.push_back({hostile, {"u1"}});
  // Two of the four ids are no user ids and the next entry adds a third, which makes the three
  // counted at the end.
  wire.push_back({"\U0001F44D", {"u1", "<script>", "", "u2"}});
  wire.push_back({"\U0001F44E", {"../../etc"}});
  // Members are u0 to u9999, so the member filter drops none of the proper ids; what is missing
  // from the result was left out by the emoji check, the id check or the limit.
  reading::MemberIds members;
  for (int i = 0; i < 10'000; ++i) {
    // Entries with the same emoji are not merged: each check mark with its one user takes a place
    // of its own among the 64.
    wire.push_back({"\u2705", {fmt::format("u{}", i)}});
    members.insert(fmt::format("u{}", i));
  }
  reading::ReactionsLeftOut left_out;
  const auto shown = reading::reactions_of(wire, &members, left_out);
  ASSERT_EQ(shown.size(), reading::kReactionsShownPerMessage);
  EXPECT_EQ(shown[0], (Reaction{"\U0001F44D", {"u1", "u2"}, 2}));
  EXPECT_EQ(shown[1], (Reaction{"\u2705", {"u0"}, 1})) << "an entry left with nobody is not shown";
  for (const auto& r : shown) EXPECT_FALSE(reading::reaction_emoji_problem(r.emoji));
  // The thumbs up and 63 check marks fill the 64 places, which leaves 9,937 check marks and the
  // first entry, 9,938 in all. The thumbs down is not among them; only its bad id is counted.
  EXPECT_EQ(left_out.entries, 1u + (10'000u - 63u)) << "the hostile emoji and the entries beyond 64";
  EXPECT_EQ(left_out.not_user_ids, 3u);
}

// The program checks an emoji before it sends it: nothing reaches the service.
TEST_F(ReactionsTest, AReactionThatIsNoEmojiIsRefusedBeforeItIsSent) {
  // No local row for "M" is inserted here, yet the error is the one about the emoji.
  seed_conversation();
  const std::string huge(100 * 1024, 'e');
  // The first text is both too long and made of letters, and the error names its length: the size
  // is checked before the characters.
  const struct {
    std::string emoji, error;
  } refused[] = {
      {huge, "a reaction emoji is 102400 bytes; the limit is 64"},
      {"", "a reaction emoji is empty"},
      {"\u202Eok", "a reaction emoji holds a character that is not part of an emoji"},
  };
  for (const auto& r : refused) {
    // Removing goes through the same check as adding, so text that is no emoji is not sent by
    // either.
    for (auto kind : {reading::ReactionChange::add, reading::ReactionChange::remove}) {
      auto answer = run(reading::change_reaction(handle(), kind, "M", kMlsUser, r.emoji));
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().display(), r.error);
    }
  }
  EXPECT_TRUE(bodies_sent_to("/v1/reactions/add").empty());
  EXPECT_TRUE(bodies_sent_to("/v1/reactions/remove").empty());
}

}  // namespace
}  // namespace venlox::engine
