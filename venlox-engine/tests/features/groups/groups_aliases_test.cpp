// Per-group aliases against the testbed: what setting and resetting send, how the lists are
// read and normalised, and the local cache of alias names, which a refresh replaces whole
// or not at all.
#include "../../support/mls_testbed_fixture.hpp"
#include "venlox/core/ds/alias_calls.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/engine/groups/aliases.hpp"
#include "venlox/engine/stores/group_alias_cache.hpp"

namespace venlox::engine::groups {
namespace {

using testing::kMlsUser;

TEST(groups_alias_records, ListsDecodeStrictlyAndNormaliseEmptyTexts) {
  // The two raw literals join into one body with two entries. The first is an object with its keys
  // spelled out. The second is an array read by position as group, user and name, with no fourth
  // element. Both forms have to decode, so the list may mix them.
  auto read = api::read_wire_text<core::GroupAliasesResponse>(
      R"({"authorized":true,"aliases":[{"group_id":"G","user_id":"u","display_name":"","avatar_url":"k"},)"
      R"(["G","v"," Spaced "]]})");
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->aliases.size(), 2u);
  // Normalising turns an empty text into no value and leaves other texts as they are. Here the
  // empty name becomes nullopt while the picture "k" stays.
  EXPECT_EQ(normalize_group_alias(read->aliases[0]),
            (GroupAlias{.group_id = "G", .user_id = "u", .display_name = std::nullopt, .avatar_url = "k"}));
  // Spaces are content here: " Spaced " comes through untrimmed. The picture missing from the
  // short array ends as nullopt, the same result an empty text gives.
  EXPECT_EQ(normalize_group_alias(read->aliases[1]),
            (GroupAlias{.group_id = "G", .user_id = "v", .display_name = " Spaced ", .avatar_url = std::nullopt}));
  // Written back as JSON, a missing name is an explicit null and its key stays in the object, in
  // the fixed key order of this text.
  EXPECT_EQ(api::to_json_text(to_json(normalize_group_alias(read->aliases[0]))).value(),
            R"({"group_id":"G","user_id":"u","display_name":null,"avatar_url":"k"})");

  // Every body breaks one rule: no "authorized", no "aliases", "authorized" as a text, an entry
  // without its user_id, and a key given twice. None of them may fall back to a default, since a
  // missing "authorized" read as false would look like a genuine refusal.
  const char* undecodable[] = {
      R"({"aliases":[]})",
      R"({"authorized":true})",
      R"({"authorized":"yes","aliases":[]})",
      R"({"authorized":true,"aliases":[{"group_id":"G"}]})",
      R"({"authorized":true,"authorized":true,"aliases":[]})",
  };
  for (const char* body : undecodable) {
    EXPECT_FALSE(api::read_wire_text<core::GroupAliasesResponse>(body)) << body;
  }
  // Strictness stops at unknown keys: "more" is ignored, but "alias" does not stand in for the
  // required "aliases".
  EXPECT_TRUE(api::read_wire_text<core::MyAliasesResponse>(R"({"aliases":[],"more":1})"));
  EXPECT_FALSE(api::read_wire_text<core::MyAliasesResponse>(R"({"alias":[]})"));
}

class groups_aliases : public testing::MlsTestbedTest {
 protected:
  // Groups G1 and G2 with u1 as a member; G3 without.
  void seed_groups() {
    // In every group u2 is owner and admin, so u1 is at most a plain member. The extra braces make
    // `members` an array holding one object, which is what lets push_back add u1 as a second
    // entry.
    auto group = [](const char* id, bool with_me) {
      nlohmann::json members = {{{"user_id", "u2"}, {"role", "admin"}, {"joined_at", "t"}}};
      if (with_me) members.push_back({{"user_id", kMlsUser}, {"role", "member"}, {"joined_at", "t"}});
      return nlohmann::json{{"group", {{"id", id}, {"name", id}, {"owner_id", "u2"}, {"created_at", "t"}}},
                            {"members", members}};
    };
    seed({{"groups", {group("G1", true), group("G2", true), group("G3", false)}}});
  }
  std::vector<core::GroupAliasWire> aliases_of(const std::string& group_id) {
    std::vector<core::GroupAliasWire> out;
    // The list is copied out inside on_world, so the assertions compare a snapshot and hold no
    // reference into the world.
    on_world([&](testbed::DsWorld& w) { out = w.groups.at(group_id).aliases; });
    return out;
  }
  // Reads the table with plain SQL and not through the engine's own lookup, so a test sees the
  // rows as stored. It dereferences the connection, so the database has to be open when this is
  // called.
  std::vector<std::pair<std::string, std::string>> cached(const std::string& group_id) {
    std::vector<std::pair<std::string, std::string>> out;
    auto& db = *state().db()->connection;
    // Ordering by user_id makes the result independent of insertion order, so tests can compare
    // whole vectors.
    auto rows = db.prepare("SELECT user_id, display_name FROM group_alias_cache WHERE group_id = ?1 ORDER BY user_id",
                           {std::string_view(group_id)});
    // EXPECT is used because a fatal ASSERT cannot return from a function with a result. The loop
    // therefore tests `rows` again before stepping, and a step that fails ends it like the last
    // row does.
    EXPECT_TRUE(rows);
    while (rows && rows->step().value_or(false)) out.emplace_back(rows->text(0).value(), rows->text(1).value());
    return out;
  }
  using Names = std::vector<std::pair<std::string, std::string>>;
};

TEST_F(groups_aliases, SettingNeedsANameOrAPictureAndSendsNothingOtherwise) {
  seed_groups();
  // With neither a name nor a picture the command fails before a request goes out. Leaving out the
  // group as well, as the next call does, does not turn it into a valid change.
  auto nothing = run(set_group_alias(handle(), kMlsUser, std::string("G1"), std::nullopt, std::nullopt));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(core::core_error_to_string(nothing.error()), "core_error:nothing_to_change: nothing to change");
  auto without_group = run(set_group_alias(handle(), kMlsUser, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(without_group);
  EXPECT_TRUE(bodies_sent_to(core::kSetGroupAliasPath).empty());

  // An empty name counts as given: it is sent and clears the name.
  ASSERT_TRUE(run(set_group_alias(handle(), kMlsUser, std::string("G1"), std::string("Cap"), std::string("avatars/u1/a"))));
  // The two ways of giving no text differ. The empty name clears "Cap", while the absent picture
  // is sent as null and leaves the stored one alone.
  ASSERT_TRUE(run(set_group_alias(handle(), kMlsUser, std::string("G1"), std::string(""), std::nullopt)));
  EXPECT_EQ(bodies_sent_to(core::kSetGroupAliasPath),
            (std::vector<std::string>{
                R"({"user_id":"u1","group_id":"G1","display_name":"Cap","avatar_url":"avatars/u1/a"})",
                R"({"user_id":"u1","group_id":"G1","display_name":"","avatar_url":null})"}));
  // One entry remains after two requests, so the second changed the first in place: its name is
  // empty and its picture is still the one from the first request.
  EXPECT_EQ(aliases_of("G1"), (std::vector<core::GroupAliasWire>{
                                  {.group_id = "G1", .user_id = kMlsUser, .display_name = {}, .avatar_url = "avatars/u1/a"}}));
}

TEST_F(groups_aliases, AnAliasWithoutAGroupGoesToEveryGroupTheUserIsIn) {
  seed_groups();
  ASSERT_TRUE(run(set_group_alias(handle(), kMlsUser, std::nullopt, std::string(" Spaced "), std::nullopt)));
  // Leaving out the group sends group_id as null in a single request. The spreading over groups
  // happens on the service, and the name travels with its spaces.
  EXPECT_EQ(bodies_sent_to(core::kSetGroupAliasPath).back(),
            R"({"user_id":"u1","group_id":null,"display_name":" Spaced ","avatar_url":null})");
  EXPECT_EQ(aliases_of("G1").size(), 1u);
  EXPECT_EQ(aliases_of("G2").size(), 1u);
  // u1 is not a member of G3, so the spread passes it by.
  EXPECT_TRUE(aliases_of("G3").empty());

  auto mine = run(list_my_aliases(handle(), kMlsUser));
  ASSERT_TRUE(mine) << mine.error().display();
  EXPECT_EQ(*mine, (std::vector<GroupAlias>{
                       {.group_id = "G1", .user_id = kMlsUser, .display_name = " Spaced ", .avatar_url = {}},
                       {.group_id = "G2", .user_id = kMlsUser, .display_name = " Spaced ", .avatar_url = {}}}));
  EXPECT_EQ(bodies_sent_to(core::kReadMyAliasesPath).back(), R"({"user_id":"u1"})");
}

TEST_F(groups_aliases, AGroupListIsReturnedNormalisedAndReplacesTheGroupsCachedNames) {
  seed_groups();
  ASSERT_TRUE(run(set_group_alias(handle(), kMlsUser, std::string("G1"), std::string("Cap"), std::nullopt)));
  // Listing does two things: it returns the normalised entries and rewrites the cached names of
  // that group. Setting the alias beforehand only gives the service something to list.
  auto listed = run(list_group_aliases(handle(), "G1", kMlsUser));
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(*listed, (std::vector<GroupAlias>{{.group_id = "G1", .user_id = kMlsUser, .display_name = "Cap", .avatar_url = {}}}));
  EXPECT_EQ(bodies_sent_to(core::kReadGroupAliasesPath).back(), R"({"user_id":"u1","group_id":"G1"})");
  EXPECT_EQ(cached("G1"), (Names{{kMlsUser, "Cap"}}));

  // Rows go under the group asked for; a later entry for a member wins; entries without a
  // name are returned but get no row.
  answer_once(core::kReadGroupAliasesPath, 200,
              R"({"aliases":[{"group_id":"OTHER","user_id":"a","display_name":"first"},)"
              R"({"group_id":"G1","user_id":"a","display_name":"second"},)"
              R"({"group_id":"G1","user_id":"b","display_name":"","avatar_url":"pic"},)"
              R"({"group_id":"G1","user_id":"c","avatar_url":"pic"}],"authorized":true})");
  listed = run(list_group_aliases(handle(), "G1", kMlsUser));
  ASSERT_TRUE(listed) << listed.error().display();
  // All four entries are returned although only one row is stored. Member "a" appears twice and
  // ends as "second", "b" has an empty name and "c" has none. The earlier row for u1 goes too,
  // because this answer does not list that member.
  ASSERT_EQ(listed->size(), 4u);
  // The returned entry keeps the group_id the service sent, while its row would go under G1. That
  // keeps one group's answer from writing into the cache of another.
  EXPECT_EQ((*listed)[0].group_id, "OTHER");
  EXPECT_EQ((*listed)[2].display_name, std::nullopt);
  EXPECT_EQ(cached("G1"), (Names{{"a", "second"}}));
  EXPECT_TRUE(cached("OTHER").empty());

  // Unauthorised: nothing returned, the cache stays.
  answer_once(core::kReadGroupAliasesPath, 200, R"({"aliases":[{"group_id":"G1","user_id":"z","display_name":"z"}],"authorized":false})");
  // The answer does carry an entry for "z", but "authorized" decides first: the entry is dropped,
  // and the cached "second" is not taken as outdated.
  listed = run(list_group_aliases(handle(), "G1", kMlsUser));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(cached("G1"), (Names{{"a", "second"}}));
  // This time the testbed answers by itself. Asking about a group u1 is not in gives an empty list
  // and not an error, so callers cannot tell it from a group without aliases.
  auto outsider = run(list_group_aliases(handle(), "G3", kMlsUser));
  ASSERT_TRUE(outsider);
  EXPECT_TRUE(outsider->empty());

  // Authorised and empty: every cached name of the group goes.
  answer_once(core::kReadGroupAliasesPath, 200, R"({"aliases":[],"authorized":true})");
  listed = run(list_group_aliases(handle(), "G1", kMlsUser));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(cached("G1").empty());

  // Without "authorized" the body does not decode, which is reported as an error and not taken as
  // an unauthorised answer.
  answer_once(core::kReadGroupAliasesPath, 200, R"({"aliases":[]})");
  auto undecodable = run(list_group_aliases(handle(), "G1", kMlsUser));
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().display(), "ds_post /v1/read/group-aliases decode: error decoding response body");
}

TEST_F(groups_aliases, ARefreshThatFailsHalfWayKeepsThePreviousNames) {
  auto& db = *state().db()->connection;
  ASSERT_TRUE(refresh_group_alias_cache(db, "G1", {{"a", "Ann"}, {"b", "Bob"}}));
  // The trigger makes SQLite refuse the row for "zed" and nothing else, which gives a failure in
  // the middle of a refresh. Being TEMP, it belongs to this connection alone and stays active for
  // the list command further down.
  ASSERT_TRUE(db.exec("CREATE TEMP TRIGGER refuse_zed BEFORE INSERT ON group_alias_cache WHEN NEW.user_id = 'zed' "
                      "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END;"));
  auto failed = refresh_group_alias_cache(db, "G1", {{"a", "Anna"}, {"zed", "Zed"}, {"c", "Cy"}});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("refused for the test"), std::string::npos) << failed.error().display();
  // Neither half of the failed refresh shows: "a" is still Ann and not Anna, "b" was not removed
  // although the new list lacks it, and "c" was not added.
  EXPECT_EQ(cached("G1"), (Names{{"a", "Ann"}, {"b", "Bob"}}));
  EXPECT_EQ(cached_group_alias_name(db, "G1", "a").value(), std::optional<std::string>("Ann"));

  // Through the list command: the failure is logged once and the list still returned.
  seed_groups();
  answer_once(core::kReadGroupAliasesPath, 200,
              R"({"aliases":[{"group_id":"G1","user_id":"zed","display_name":"Zed"}],"authorized":true})");
  auto listed = run(list_group_aliases(handle(), "G1", kMlsUser));
  // The cache is secondary to the answer, so the refused row for "zed" does not fail the command.
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(cached("G1"), (Names{{"a", "Ann"}, {"b", "Bob"}}));
  EXPECT_NE(log_text().find("[aliases] group_alias_cache not refreshed: "), std::string::npos);
}

TEST_F(groups_aliases, ListingWhileTheDatabaseIsClosedReturnsTheListAndWritesNothing) {
  seed_groups();
  ASSERT_TRUE(run(set_group_alias(handle(), kMlsUser, std::string("G1"), std::string("Cap"), std::nullopt)));
  // Taking the connection out stands in for a closed database. It is put back before the first
  // assertion, because a failing ASSERT returns at once and would leave the fixture without it.
  auto connection = std::move(state().db()->connection);
  // Empties the member explicitly, whatever state the move left it in, so the command finds no
  // connection.
  state().db()->connection.reset();
  auto listed = run(list_group_aliases(handle(), "G1", kMlsUser));
  state().db()->connection = std::move(connection);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(listed->size(), 1u);
  // This lookup works only because the connection is back. The missing row shows that the refresh
  // was skipped and not postponed.
  EXPECT_TRUE(cached("G1").empty());
  // A closed database is passed over in silence, unlike a refresh that was tried and failed, which
  // leaves an "[aliases]" line.
  EXPECT_EQ(log_text().find("[aliases]"), std::string::npos);
}

TEST_F(groups_aliases, AMemberResetsTheirOwnAliasAndOnlyAnAdminAnothers) {
  seed_groups();
  ASSERT_TRUE(run(set_group_alias(handle(), kMlsUser, std::string("G1"), std::string("Cap"), std::nullopt)));
  // The alias of u2 is written straight into the world, since the commands here run for u1.
  on_world([](testbed::DsWorld& w) {
    w.groups.at("G1").aliases.push_back({.group_id = "G1", .user_id = "u2", .display_name = "Boss", .avatar_url = {}});
  });
  // The user whose alias goes comes before the one who asks. Here u1, a plain member, asks to
  // reset that of u2.
  auto others = run(reset_group_alias(handle(), "G1", "u2", kMlsUser));
  ASSERT_FALSE(others);
  // The downcast gives null for any other kind of error, so checking it first proves that the
  // service refused and guards the read of `status`.
  const auto* refused = others.error().downcast<core::DsRefused>();
  ASSERT_NE(refused, nullptr) << others.error().display();
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(aliases_of("G1").size(), 2u);

  ASSERT_TRUE(run(reset_group_alias(handle(), "G1", kMlsUser, kMlsUser)));
  EXPECT_EQ(bodies_sent_to(core::kResetGroupAliasPath).back(), R"({"requester_id":"u1","group_id":"G1","user_id":"u1"})");
  ASSERT_EQ(aliases_of("G1").size(), 1u);
  EXPECT_EQ(aliases_of("G1")[0].user_id, "u2");

  on_world([](testbed::DsWorld& w) {
    // Making u1 an admin is the only relevant change before the request refused above is repeated.
    // It now succeeds, so the decision follows the role held at that moment.
    for (auto& m : w.groups.at("G1").members) m.role = "admin";
  });
  ASSERT_TRUE(run(reset_group_alias(handle(), "G1", "u2", kMlsUser)));
  EXPECT_TRUE(aliases_of("G1").empty());
}

}  // namespace
}  // namespace venlox::engine::groups
