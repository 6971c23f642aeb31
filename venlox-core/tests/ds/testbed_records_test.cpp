// The testbed reads requests and seeds, and writes answers, through the client's own record
// declarations: a body or seed that does not read is refused with the reader's text, and
// answers carry every key of their record.
#include "ds_fixture.hpp"

#include "venlox/core/ds/ds_post.hpp"

namespace venlox::core::dstest {
namespace {

// Bodies go out as raw text through the signed call, which lets a test send what the typed calls
// would not build, such as a duplicate key.
class TestbedRecordsTest : public DsFixture {
 protected:
  // The status and body of a signed request.
  std::pair<unsigned, std::string> post(const std::string& path, std::string_view body) {
    auto response = run(ds_post(crypto::Bytes(body.begin(), body.end()), state, path, RequestClass::Read));
    // Status 0 stands for a call that got no answer. No expected status is 0, so such a case fails
    // with the client's error shown as the answer.
    if (!response) return {0, core_error_to_string(response.error())};
    return {response->status, body_text(*response)};
  }
};

// The ordered JSON type keeps error ahead of message, which the exact text comparison of the
// answers depends on.
std::string refusal(std::string_view message) {
  return nlohmann::ordered_json{{"error", "bad_request"}, {"message", message}}.dump();
}

// Reading comes before the check of who is asking: the u-bob body reads well and is then refused
// with 403, while the bodies that do not read get 400.
TEST_F(TestbedRecordsTest, RequestBodiesAreReadByTheirDeclarations) {
  struct Case {
    std::string path;
    std::string body;
    unsigned status;
    std::string answer;
  };
  // Columns count from 1 and point at where reading stopped. In {"user_ids":[1]} the number is the
  // 14th character; a missing field is noticed at the closing brace, column 21 of the first body;
  // the repeated "room" key ends at column 18.
  const Case cases[] = {
      {"/v1/directory/group", R"({"user_id":"u-alice"})", 400, refusal("missing field `group_id` at line 1 column 21")},
      {"/v1/directory/users", R"({"user_ids":[1]})", 400,
       refusal("invalid type: integer `1`, expected a string at line 1 column 14")},
      {"/v1/livekit/token", R"({"room":"r","room":"s"})", 400, refusal("duplicate field `room` at line 1 column 18")},
      {"/v1/directory/bootstrap", "[]", 400, refusal("invalid type: sequence, expected struct UserIdRequest at line 1 column 0")},
      {"/v1/directory/group", R"({"group_id":"g1","user_id":"u-bob"})", 403,
       R"({"error":"forbidden","message":"user_id is not the signing user"})"},
      // Unknown keys are skipped; absent flags and lists read as false and empty.
      {"/v1/directory/group", R"({"group_id":"g-none","future":1})", 200,
       R"({"group_id":"g-none","exists":false,"authorized":false,"role":null,"group":null,"channels":[],)"
       R"("categories":[],"members":[],"invite_links":[],"join_requests":[],"emoji":[],"invites":[]})"},
  };
  for (const auto& c : cases) {
    const auto [status, answer] = post(c.path, c.body);
    EXPECT_EQ(status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(answer, c.answer) << c.path << " " << c.body;
  }
}

// The seed gives an id and a username, yet the answer still writes the other fields as null or
// false, and blocked as an empty list although no block check was asked for.
TEST_F(TestbedRecordsTest, AnswersCarryEveryKeyOfTheirRecord) {
  // nlohmann turns a list of pairs that begin with strings into an object, so the extra pair of
  // braces makes "users" an array with one user in it.
  seed({{"users", {{{"id", "u-bob"}, {"username", "bob"}}}}});
  EXPECT_EQ(post("/v1/directory/users", R"({"user_ids":["u-bob"]})").second,
            R"({"users":[{"id":"u-bob","username":"bob","preferred_name":null,"avatar_url":null,"is_bot":false}],)"
            R"("blocked":[]})");
}

TEST_F(TestbedRecordsTest, SeedsAreReadByTheirDeclarations) {
  // Seeds are already parsed JSON, so these errors carry no line or column and name the top-level
  // key instead. An explicit null for blocks is refused and not taken as an empty list.
  const std::pair<nlohmann::json, std::string> cases[] = {
      {{{"users", {{{"id", "u1"}}}}}, "\"users\": missing field `username`"},
      {{{"groups", {{{"group", {{"id", "g"}, {"name", "G"}, {"owner_id", "o"}}}}}}},
       "\"groups\": missing field `created_at`"},
      {{{"messages", {{{"id", "m"}, {"conversation_id", "c"}, {"reactions", {{{"emoji", 1}}}}}}}},
       "\"messages\": invalid type: integer `1`, expected a string"},
      {{{"directories", {{"u1", {{"blocks", nullptr}}}}}}, "\"directories\": invalid type: null, expected a sequence"},
  };
  for (const auto& [seed, error] : cases) {
    std::optional<std::string> refused;
    // The world belongs to the server thread, so seeding is done there. The result is captured by
    // reference and read on the next line, which relies on the call having finished by then.
    testbed_->on_server_thread([&](testbed::Server& s) { refused = testbed::seed_ds_world(s.state().ds, seed); });
    EXPECT_EQ(refused, error) << seed.dump();
  }
}

}  // namespace
}  // namespace venlox::core::dstest
