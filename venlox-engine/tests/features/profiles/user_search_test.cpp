// Looking one user up by the handle typed on the new-conversation page: the directory is asked
// for the text as typed, its first record comes back as the interface's profile record, and a
// lookup leaves the local user cache as it was.
#include <gtest/gtest.h>

#include "../../support/mls_testbed_fixture.hpp"
#include "venlox/engine/profiles/user_search.hpp"

namespace venlox::engine {
namespace {

class UserSearchTest : public testing::MlsTestbedTest {
 protected:
  void SetUp() override {
    MlsTestbedTest::SetUp();
    seed({{"users",
           {{{"id", "u2"}, {"username", "bob"}, {"preferred_name", "Bobby"}, {"avatar_url", "avatars/bob"}},
            {{"id", "u3"}, {"username", "carol"}}}}});
  }
  std::int64_t cached_rows() {
    auto count = state().db()->connection->query_optional_integer("SELECT COUNT(*) FROM user_cache", {});
    return count && *count ? **count : -1;
  }
};

TEST_F(UserSearchTest, TheTypedTextFindsOneUserOrNobody) {
  const struct {
    std::string typed;
    std::optional<std::string> found;
  } cases[] = {
      {"bob", "u2"},   {"carol", "u3"}, {"u3", "u3"},          // a handle or a user id
      {"Bob", std::nullopt}, {" bob", std::nullopt},         // sent as typed: no case folding, no trim
      {"nobody", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = run(profiles::search_user_by_username(handle(), c.typed));
    ASSERT_TRUE(found) << c.typed << ": " << found.error().display();
    EXPECT_EQ(*found ? std::optional<std::string>((*found)->id) : std::nullopt, c.found) << c.typed;
  }
  auto sent = bodies_sent_to("/v1/directory/users");
  ASSERT_EQ(sent.size(), std::size(cases));
  EXPECT_EQ(nlohmann::json::parse(sent[4]),
            nlohmann::json::parse(R"({"user_ids":[],"identifier":" bob","block_check":[]})"));
  EXPECT_EQ(cached_rows(), 0) << "a lookup writes no cache row";
}

TEST_F(UserSearchTest, TheProfileRecordCarriesFiveKeysInOrderAndFailuresPassOn) {
  auto bob = run(profiles::search_user_by_username(handle(), "bob"));
  ASSERT_TRUE(bob && *bob);
  EXPECT_EQ(profiles::user_profile_json(**bob).dump(),
            R"({"id":"u2","username":"bob","preferred_name":"Bobby","avatar_url":"avatars/bob","is_bot":false})");
  auto carol = run(profiles::search_user_by_username(handle(), "carol"));
  ASSERT_TRUE(carol && *carol);
  EXPECT_EQ(profiles::user_profile_json(**carol).dump(),
            R"({"id":"u3","username":"carol","preferred_name":null,"avatar_url":null,"is_bot":false})");

  answer_once("/v1/directory/users", 500, "down");
  auto failed = run(profiles::search_user_by_username(handle(), "bob"));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("500"), std::string::npos) << failed.error().display();
  EXPECT_EQ(cached_rows(), 0);
}

}  // namespace
}  // namespace venlox::engine
