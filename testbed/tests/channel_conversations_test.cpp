// A channel made after its group is a conversation of its own, as the group's first channels
// are: its members can catch up on it, and once it is deleted it is gone.
#include <optional>

#include "signing_device.hpp"
#include "testbed_fixture.hpp"

namespace venlox::testbed {
namespace {

using namespace venlox::testbed::testing;
using nlohmann::json;

// Each test starts with u-ada as the one account and a group g1 that already has channel c1. Just
// the account and device are seeded; the group goes through the signed route, so c1 exists as a
// product of group creation and can serve as the measure for channels made later.
class channel_conversations : public ::testing::Test {
 protected:
  void SetUp() override {
    // Built here, not with the other members, and run before the seed, which goes over HTTP. It is
    // declared after dir_, so it is destroyed before the folder object.
    testbed_.emplace(dir_.path() / "state");
    testbed_->run();
    const auto seeded = post_json(testbed_->http_url("/_test/ds/seed"),
                                  {{"users", {{{"id", "u-ada"}, {"username", "ada"}}}}, {"devices", {ada_.seed_record()}}});
    ASSERT_EQ(seeded.status, 200) << seeded.body;
    // Made as the program makes a group: with its first text channel.
    const auto made = signed_post(ada_, "/v1/groups/create",
                                  {{"id", "g1"}, {"name", "Garden"}, {"owner_id", "u-ada"},
                                   {"default_text_channel_id", "c1"}, {"created_at", "2026-01-01T00:00:00Z"}});
    ASSERT_EQ(made.status, 204) << made.body;
  }
  HttpResult signed_post(const SigningDevice& device, std::string_view path, const json& body) {
    return http_call(device.call(testbed_->http_url(""), path, body, unix_now()));
  }
  // User and device in the body come from the signing device, so signer and body agree.
  HttpResult catch_up(const SigningDevice& device, const std::string& conversation) {
    return signed_post(device, "/v1/conversations/catch-up",
                       {{"conversation_id", conversation}, {"user_id", device.user_id}, {"device_id", device.device_id}});
  }

  TempDir dir_;
  SigningDevice ada_{"u-ada", "d-ada"};
  std::optional<InProcessTestbed> testbed_;
};

TEST_F(channel_conversations, AChannelMadeLaterIsCaughtUpOnLikeTheFirstUntilItIsDeleted) {
  // Asking before the channel exists shows that the later 200 comes from creating it, not from an
  // endpoint that accepts any id.
  ASSERT_EQ(catch_up(ada_, "c2").status, 404) << "not made yet";
  const auto made = signed_post(ada_, "/v1/channels/create",
                                {{"id", "c2"}, {"group_id", "g1"}, {"name", "later"}, {"channel_type", "text"},
                                 {"creator_id", "u-ada"}});
  ASSERT_EQ(made.status, 200) << made.body;
  const auto first = catch_up(ada_, "c1");
  const auto later = catch_up(ada_, "c2");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(later.status, 200) << later.body;
  const auto first_answer = json::parse(first.body);
  const auto later_answer = json::parse(later.body);
  // The defaults make a missing key fail the comparison with the body printed, where a plain
  // lookup could throw.
  EXPECT_EQ(later_answer.value("kind", ""), "channel") << later.body;
  EXPECT_TRUE(later_answer.value("authorized", false)) << later.body;
  EXPECT_EQ(later_answer["mls_group_id"], first_answer["mls_group_id"]) << "both share the group's MLS group";

  const auto deleted = signed_post(ada_, "/v1/channels/delete", {{"channel_id", "c2"}, {"requester_id", "u-ada"}});
  ASSERT_EQ(deleted.status, 204) << deleted.body;
  // Back to the answer from before the channel was made. c1 is asked as well, to show that the
  // deletion did not reach the rest of the group.
  EXPECT_EQ(catch_up(ada_, "c2").status, 404) << "a deleted channel is no conversation any more";
  EXPECT_EQ(catch_up(ada_, "c1").status, 200) << "the other channel stays";
}

}  // namespace
}  // namespace venlox::testbed
