// The control that makes the service publish another account key for a user, what it
// refuses, and the key kept across a restart.
#include "testbed_fixture.hpp"
#include "venlox/testbed/world_store.hpp"

namespace venlox::testbed {
namespace {

using namespace venlox::testbed::testing;
using nlohmann::json;

// One seeded user, u2, goes through one accepted key change and then a series of refused requests,
// after which the key is read back from the state directory. The end state, key bmV3 at version 2,
// thus shows both that the change was written out and that no refusal overwrote it.
TEST(account_key_control, ReplacesThePublishedKeyAndARestartKeepsIt) {
  TempDir dir;
  const auto state_dir = dir.path() / "state";
  std::optional<InProcessTestbed> testbed;
  testbed.emplace(state_dir);
  testbed->run();
  const json account = {{"user_id", "u2"}, {"identity_version", 1}, {"account_id_pub", "b2xk"}};
  ASSERT_EQ(post_json(testbed->http_url("/_test/ds/seed"), {{"accounts", {account}}}).status, 200);

  struct Step {
    json body;
    long status;
    std::string answer;  // the start of the body
  };
  // The accepted change has to run first: a later step that wrote its bad key or version 3 would
  // then show in the final check.
  const Step steps[] = {
      {{{"user_id", "u2"}, {"account_id_pub", "bmV3"}, {"identity_version", 2}}, 200, R"({"ok":true})"},
      {{{"user_id", "nobody"}, {"account_id_pub", "bmV3"}, {"identity_version", 2}}, 404, R"({"error":"not_found")"},
      {{{"user_id", "u2"}, {"account_id_pub", "not base64"}, {"identity_version", 3}}, 400, R"({"error":"bad_request")"},
      {{{"user_id", "u2"}, {"account_id_pub", ""}, {"identity_version", 3}}, 400, R"({"error":"bad_request")"},
      {{{"user_id", "u2"}, {"account_id_pub", "bmV3"}}, 400, R"({"error":"bad_request")"},
      {{{"user_id", "u2"}, {"account_id_pub", "bmV3"}, {"identity_version", "3"}}, 400, R"({"error":"bad_request")"},
  };
  for (const auto& step : steps) {
    const auto answer = post_json(testbed->http_url("/_test/ds/account-key"), step.body);
    EXPECT_EQ(answer.status, step.status) << step.body.dump();
    EXPECT_TRUE(answer.body.starts_with(step.answer)) << answer.body;
  }

  // The testbed is destroyed before the directory is read, so the values come from what it left on
  // disk and not from a running service.
  testbed.reset();
  const auto kept = read_kept_world(state_dir);
  ASSERT_FALSE(kept.problem) << *kept.problem;
  const auto& status = kept.world.accounts.at("u2");
  EXPECT_EQ(status.account_id_pub, "bmV3");
  EXPECT_EQ(status.identity_version, 2);
}

}  // namespace
}  // namespace venlox::testbed
