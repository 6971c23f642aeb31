// The MLS engine's records as the client writes and reads them: the pending-welcome answer
// with its optional values, and the request bodies in their key order.
#include <gtest/gtest.h>

#include "venlox/core/ds/mls_state_calls.hpp"

namespace venlox::core {
namespace {

// Absent optional values stay std::nullopt and do not become 0 or false, so a caller can tell "not
// reported" from "none left".
TEST(MlsStateRecords, PendingWelcomesReadWithTheirOptionalValues) {
  const std::string path = "/v1/welcomes/fetch";
  auto empty = decode_fetch_welcomes_response(path, R"({"welcomes":[]})");
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->welcomes.empty());
  EXPECT_EQ(empty->unclaimed_key_packages, std::nullopt);
  EXPECT_EQ(empty->has_last_resort_key_package, std::nullopt);

  auto filed = decode_fetch_welcomes_response(
      path, R"({"welcomes":[{"id":"w1","welcome":"V0U=","conversation_id":null},{"id":"w2","welcome":"","conversation_id":"c1"}],)"
            R"("unclaimed_key_packages":3,"has_last_resort_key_package":true})");
  ASSERT_TRUE(filed) << filed.error().display();
  // The welcome is kept as the base64 text received, and an empty one is allowed at this stage. A
  // null conversation_id becomes std::nullopt, while "c1" is kept.
  EXPECT_EQ(filed->welcomes, (std::vector<PendingWelcome>{{"w1", "V0U=", std::nullopt}, {"w2", "", "c1"}}));
  EXPECT_EQ(filed->unclaimed_key_packages, 3);
  EXPECT_EQ(filed->has_last_resort_key_package, true);

  // The list is required: a missing key and a null are both refused, not read as an empty list.
  // One incomplete entry fails the whole answer, so no partial list reaches the caller.
  for (const std::string body : {R"({})", R"({"welcomes":[{"id":"w1"}]})", R"({"welcomes":null})"}) {
    auto refused = decode_fetch_welcomes_response(path, body);
    ASSERT_FALSE(refused) << body;
    EXPECT_EQ(refused.error().display(), "ds_post /v1/welcomes/fetch decode: error decoding response body");
  }
}

TEST(MlsStateRecords, RequestsAreWrittenInTheirKeyOrder) {
  // An unset metadata is written as null in its place between device_id and user_id.
  EXPECT_EQ(api::to_wire_json(SecurityEventBody{.kind = "uncertified_mls_leaf", .device_id = "d", .metadata = std::nullopt,
                                                .user_id = "u"})
                .dump(),
            R"({"kind":"uncertified_mls_leaf","device_id":"d","metadata":null,"user_id":"u"})");
  // The ids keep the caller's order; "b" before "a" shows that they are not sorted on the way out.
  EXPECT_EQ(api::to_wire_json(UserIdsRequest{.user_ids = {"b", "a"}}).dump(), R"({"user_ids":["b","a"]})");
  // generation is left unset on purpose of the expected text: it appears as null between
  // conversation_id and since, so optional fields inside a nested query keep their place too.
  ConversationStateQuery query{.conversation_id = "c1", .since = 4, .want_group_info_blob = true, .commit_at_epoch = 2};
  EXPECT_EQ(api::to_wire_json(ConversationStateRequest{.queries = {query}, .user_id = std::nullopt, .device_id = std::nullopt})
                .dump(),
            R"({"queries":[{"conversation_id":"c1","generation":null,"since":4,"want_group_info_blob":true,)"
            R"("commit_at_epoch":2}],"user_id":null,"device_id":null})");
}

}  // namespace
}  // namespace venlox::core
