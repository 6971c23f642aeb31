// The catch-up request as written and the answer as read: absent optional keys, null for a
// nested record, unknown keys and variants, and the array form.
#include <gtest/gtest.h>

#include "venlox/core/ds/catch_up_call.hpp"

namespace venlox::core {
namespace {

TEST(CatchUpRecords, TheRequestLeavesOutWhatIsNotAsked) {
  CatchUpRequest request{.conversation_id = "c1", .want_envelopes = true, .user_id = "u1"};
  EXPECT_EQ(catch_up_request_json(request).dump(),
            R"({"conversation_id":"c1","want_envelopes":true,"want_dm":false,"want_roster":false,)"
            R"("want_membership_version":false,"want_blocked":false,"user_id":"u1","device_id":null})");
  request.pending_in_suite = 82;
  request.advance = {{.conversation_id = "c1", .device_id = "d1", .last_seq = 7, .last_fetched_at = "t"}};
  EXPECT_EQ(catch_up_request_json(request).dump(),
            R"({"conversation_id":"c1","want_envelopes":true,"want_dm":false,"want_roster":false,)"
            R"("want_membership_version":false,"pending_in_suite":82,"want_blocked":false,)"
            R"("advance":[{"conversation_id":"c1","device_id":"d1","last_seq":7,"last_fetched_at":"t"}],)"
            R"("user_id":"u1","device_id":null})");
}

TEST(CatchUpRecords, TheAnswerReadsWithItsDefaultsAndRefusesWhatDoesNotFit) {
  const std::string base = R"("authorized":true,"mls_group_id":"c1#g2","kind":"group","conversation_ids":["c1"])";
  auto minimal = api::read_wire_text<CatchUpResponse>("{" + base + "}");
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_EQ(*minimal, (CatchUpResponse{.authorized = true, .kind = "group", .mls_group_id = "c1#g2",
                                       .conversation_ids = {"c1"}}));

  auto full = api::read_wire_text<CatchUpResponse>(
      "{" + base +
      R"(,"envelopes":[{"id":"e1","x":{"y":1}}],"roster":["u1","u2"],"head":{"generation":2,"epoch":5},)"
      R"("dm":null,"pending":null,"group_info_head":[2,4],"blocked":false,"advanced":3,"later":{"a":[1]}})");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->roster, (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(full->head, (CatchUpHead{.generation = 2, .epoch = 5}));
  EXPECT_EQ(full->group_info_head, (CatchUpHead{.generation = 2, .epoch = 4}));
  EXPECT_EQ(full->envelopes.size(), 1u);
  EXPECT_EQ(full->envelopes[0]["x"]["y"], 1);
  EXPECT_EQ(full->dm, std::nullopt);
  EXPECT_EQ(full->advanced, 3u);

  auto array_form = api::read_wire_text<CatchUpResponse>(R"([false,"g","dm",[]])");
  ASSERT_TRUE(array_form) << array_form.error().text();
  EXPECT_EQ(array_form->kind, "dm");

  const std::pair<std::string, std::string> refused[] = {
      {R"({"authorized":true,"mls_group_id":"g","kind":"group"})", "missing field `conversation_ids`"},
      {R"({"authorized":true,"mls_group_id":"g","kind":"room","conversation_ids":[]})",
       "unknown variant `room`, expected one of `dm`, `channel`, `group`"},
      {"{" + base + R"(,"roster":null})", "invalid type: null, expected a sequence"},
      {"{" + base + R"(,"head":{"generation":1}})", "missing field `epoch`"},
  };
  for (const auto& [text, error] : refused) {
    auto read = api::read_wire_text<CatchUpResponse>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_TRUE(read.error().text().starts_with(error)) << read.error().text();
  }
}

}  // namespace
}  // namespace venlox::core
