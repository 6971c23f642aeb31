// Profiles read by id and the signed-in user's own change: the directory answers, the
// local user cache and the accounts index follow, and the service holds every change to
// its handle rule and to one owner per handle.
#include <fstream>

#include <gtest/gtest.h>

#include "../../support/mls_testbed_fixture.hpp"
#include "venlox/core/accounts_index.hpp"
#include "venlox/engine/account/sign_in_bookkeeping.hpp"
#include "venlox/engine/profiles/user_profiles.hpp"

namespace venlox::engine {
namespace {

using testing::kMlsUser;

// Signs in with the handle "Al", which the directory and the accounts index both hold at the
// start, so a different name read back later comes from a change made by the test.
class UserProfilesTest : public testing::MlsTestbedTest {
 protected:
  void SetUp() override {
    MlsTestbedTest::SetUp();
    // The users differ in their display name: one has a name, one only blanks and one has none,
    // and the last two must end up cached alike.
    seed({{"users",
           {{{"id", kMlsUser}, {"username", "Al"}, {"preferred_name", "Alice"}},
            {{"id", "u2"}, {"username", "bob"}, {"preferred_name", "  "}, {"avatar_url", "avatars/bob"}},
            {{"id", "u3"}, {"username", "carol"}}}}});
    ASSERT_TRUE(record_signed_in_account(state(), kMlsUser, "Al"));
  }
  // The two optionals mean different things: an empty outer one says the row is missing or could
  // not be read, an empty inner one says the row is there with a NULL display name.
  std::optional<std::pair<std::string, std::optional<std::string>>> cached(const std::string& id) {
    auto stmt = state().db()->connection->prepare("SELECT username, preferred_name FROM user_cache WHERE id = ?1",
                                                  {std::string_view(id)});
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return std::make_pair(*stmt->text(0), *stmt->optional_text(1));
  }
  // An unreadable index and an index without accounts both come back as the empty string, so a
  // test that expects a handle fails on either.
  std::string indexed_username() {
    auto index = core::load_accounts_index(state().paths());
    return index && !index->accounts.empty() ? index->accounts.front().username : "";
  }
  core::UserWire server_user(const std::string& id) {
    core::UserWire user;
    on_world([&](testbed::DsWorld& world) { user = world.users.at(id); });
    return user;
  }
  core::CoreResult<void> update(core::ProfileUpdateRequest change) {
    return run(profiles::update_user_profile(handle(), std::move(change)));
  }
};

TEST_F(UserProfilesTest, AReadByIdAnswersInTheDirectorysOrderAndFillsTheCache) {
  // Four ids go in: "u3" is sent once and "nobody" is sent but has no record, so three ids reach
  // the directory and two profiles come back.
  auto users = run(profiles::get_user_profiles(handle(), {"u3", "u2", "u3", "nobody"}));
  ASSERT_TRUE(users) << users.error().display();
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].id, "u2") << "ids are sorted before the read";
  EXPECT_EQ((*users)[1].id, "u3");
  auto sent = bodies_sent_to("/v1/directory/users");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sent[0]),
            nlohmann::json::parse(R"({"user_ids":["nobody","u2","u3"],"identifier":null,"block_check":[]})"));
  EXPECT_EQ(cached("u2"), std::make_pair(std::string("bob"), std::optional<std::string>()))
      << "a blank display name is cached as none";
  EXPECT_EQ(cached("u3"), std::make_pair(std::string("carol"), std::optional<std::string>()));

  auto none = run(profiles::get_user_profiles(handle(), {}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(bodies_sent_to("/v1/directory/users").size(), 1u) << "an empty list sends nothing";

  auto missing = run(profiles::get_user_profile(handle(), "nobody"));
  // An unknown id is a success that holds no profile, so the result and the optional inside it are
  // checked apart.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(UserProfilesTest, AHandleChangedOnAnotherDeviceReachesTheAccountsIndexOnTheNextRead) {
  // The rename is made in the service's data alone; the cache and the index can learn of it only
  // through the read that follows.
  on_world([](testbed::DsWorld& world) { world.users.at(kMlsUser).username = "alice.w"; });
  auto me = run(profiles::get_user_profile(handle(), kMlsUser));
  ASSERT_TRUE(me && *me);
  EXPECT_EQ(indexed_username(), "alice.w");
  EXPECT_EQ(cached(kMlsUser), std::make_pair(std::string("alice.w"), std::optional<std::string>("Alice")));
}

TEST_F(UserProfilesTest, TheAccountsIndexIsReadOnlyWhenTheOwnHandleChanged) {
  // This read must come before the index is broken, so that the cases start from a cached handle
  // and not from an empty cache.
  ASSERT_TRUE(run(profiles::get_user_profile(handle(), kMlsUser)));  // the cache holds "Al"
  // An index that is not UTF-8 stays in place and fails every read of it, which the log shows.
  std::ofstream(state().paths().server_data_dir() / "accounts.json") << "\xff\xfe";
  const std::string failure = "[profile] accounts index not updated after a remote rename: ";
  // Counts the failure lines in the log so far; each search starts one character past the last
  // match, so no line counts twice.
  auto failures = [&] {
    std::size_t n = 0;
    for (auto at = log_text().find(failure); at != std::string::npos; at = log_text().find(failure, at + 1)) ++n;
    return n;
  };
  struct Case {
    std::optional<std::string> renamed_to;  // the handle changed at the service first
    std::vector<std::string> ids;
    bool index_read;
  };
  // The cases share one cache and must run in this order: the third renames the user unseen, the
  // fourth reads the new handle and touches the index once, the fifth finds it cached.
  const Case cases[] = {
      {std::nullopt, {kMlsUser}, false},
      {std::nullopt, {"u2", kMlsUser}, false},
      {"alice.w", {"u2"}, false},  // someone else's profile says nothing about ours
      {std::nullopt, {"u2", kMlsUser}, true},
      {std::nullopt, {kMlsUser}, false},  // the cache holds the new handle now
  };
  for (const auto& c : cases) {
    if (c.renamed_to) on_world([&](testbed::DsWorld& world) { world.users.at(kMlsUser).username = *c.renamed_to; });
    // The log keeps the lines of earlier cases, so a case is judged by the difference: the fifth
    // starts with one failure and must add none.
    const std::size_t before = failures();
    // The read has to succeed even when the index cannot be read; that failure goes to the log and
    // not to the caller.
    ASSERT_TRUE(run(profiles::get_user_profiles(handle(), c.ids)));
    EXPECT_EQ(failures() - before, c.index_read ? 1u : 0u) << c.ids.back() << " " << c.renamed_to.value_or("-");
  }
}

TEST_F(UserProfilesTest, TheServiceHoldsHandlesToItsRuleAndToOneOwner) {
  // The two long handles mark the limit: 33 characters are refused and 32 accepted. Accepted
  // handles stay in force for the cases after them.
  const struct {
    std::optional<std::string> handle;
    std::optional<unsigned> refused;  // the status of a refusal
  } cases[] = {
      {"Al", std::nullopt},   // unchanged, though it breaks the rule
      {"ab", 400},     {"Abc", 400},    {"a b", 400},    {std::string(33, 'a'), 400},
      {"bob", 409},                     // another user's handle
      {"a_b.c-1", std::nullopt},        {std::string(32, 'z'), std::nullopt},
  };
  for (const auto& c : cases) {
    // Read afresh for each case, since accepted cases move it: it is "Al" through all the refusals
    // and "a_b.c-1" when the last case starts.
    const std::string before = server_user(kMlsUser).username;
    auto done = update({.user_id = kMlsUser, .username = c.handle});
    if (c.refused) {
      ASSERT_FALSE(done) << *c.handle;
      EXPECT_NE(done.error().display().find(std::to_string(*c.refused)), std::string::npos) << done.error().display();
      EXPECT_EQ(server_user(kMlsUser).username, before);
      EXPECT_EQ(indexed_username(), before) << "a refused change leaves the index";
    } else {
      ASSERT_TRUE(done) << *c.handle << ": " << done.error().display();
      EXPECT_EQ(server_user(kMlsUser).username, *c.handle);
      EXPECT_EQ(indexed_username(), *c.handle);
    }
  }
  // The new handle is free and well formed, so the 403 can only be about whose profile it is.
  auto other = update({.user_id = "u2", .username = "robert"});
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().display().find("403"), std::string::npos) << other.error().display();
  EXPECT_EQ(server_user("u2").username, "bob");
}

TEST_F(UserProfilesTest, AnAcceptedChangeUpdatesOnlyTheCachedRowsAndEveryKeyIsWritten) {
  // Puts the user's row in the cache first, since an update changes cached rows but does not
  // create them.
  ASSERT_TRUE(run(profiles::get_user_profiles(handle(), {kMlsUser})));
  ASSERT_TRUE(update({.user_id = kMlsUser, .username = "alice", .preferred_name = " ", .avatar_url = "avatars/a"}));
  EXPECT_EQ(cached(kMlsUser), std::make_pair(std::string("alice"), std::optional<std::string>()));
  EXPECT_EQ(server_user(kMlsUser).avatar_url, "avatars/a");
  auto sent = bodies_sent_to("/v1/profile/update");
  ASSERT_EQ(sent.size(), 1u);
  // Compared as text and not as parsed JSON, so the key order counts, as does the null written for
  // the phone that was not given. The blank name is sent as typed, though it is cached as none.
  EXPECT_EQ(sent[0],
            R"({"user_id":"u1","username":"alice","preferred_name":" ","phone":null,"avatar_url":"avatars/a"})");

  // A field left out keeps its value at the service, while an empty string, as for the photo
  // below, clears it.
  ASSERT_TRUE(update({.user_id = kMlsUser, .preferred_name = "Ally"}));
  EXPECT_EQ(server_user(kMlsUser).username, "alice") << "an absent handle stays";
  EXPECT_EQ(cached(kMlsUser), std::make_pair(std::string("alice"), std::optional<std::string>("Ally")));
  ASSERT_TRUE(update({.user_id = kMlsUser, .avatar_url = ""}));
  EXPECT_EQ(server_user(kMlsUser).avatar_url, std::nullopt) << "an empty address removes the photo";

  // The cache and the index may follow only a change the service accepted, so after this one
  // failed answer both must still hold "alice".
  answer_once("/v1/profile/update", 500, "down");
  ASSERT_FALSE(update({.user_id = kMlsUser, .username = "zed"}));
  EXPECT_EQ(cached(kMlsUser)->first, "alice");
  EXPECT_EQ(indexed_username(), "alice");
  EXPECT_FALSE(cached("u3")) << "rows the cache never held are not made";
}

}  // namespace
}  // namespace venlox::engine
