// The handles and display names of a service answer, checked wherever they stand: the value
// is never repeated in the refusal, only its key, its size and the path.
#include <gtest/gtest.h>

#include "venlox/core/ds/account_fields.hpp"

namespace venlox::core {
namespace {

// The bound lies at 64 letters: sixty-four pass, sixty-five do not. An empty name passes, and so
// do accented letters. Refused are a control character, a terminal escape sequence, the
// right-to-left override U+202E, markup in angle brackets and a byte that is not valid UTF-8.
TEST(AccountFields, DisplayNamesAreShortDisplayText) {
  const std::string sixty_four_letters(64, 'x');
  const std::string too_long(65, 'x');
  const std::string_view good[] = {"", "Ada Lovelace", "\u00c9milie du Ch\u00e2telet", sixty_four_letters};
  const std::string_view bad[] = {too_long, "Ada\x07", "\x1b[31mAda", "Ada\u202e", "<b>Ada</b>", "\xff"};
  for (auto g : good) EXPECT_TRUE(valid_display_name(g)) << g;
  for (auto b : bad) EXPECT_FALSE(valid_display_name(b)) << b;
}

TEST(AccountFields, TheFirstBadFieldOfAnAnswerIsNamedAnywhereInIt) {
  const struct {
    std::string body;
    std::string problem;  // empty: none
  } cases[] = {
      {R"({"user_id":"u1","username":"alice","preferred_name":"Alice"})", ""},
      {R"({"username":null,"preferred_name":null,"inviter_username":null})", ""},
      {R"({"username":7})", ""},  // the record's own decoding refuses the type
      {R"({"user_id":"u1","username":"alice\u0007"})", "a `username` that is not a handle (6 bytes)"},
      {R"({"members":[{"user_id":"u1","username":"ok_name"},{"user_id":"u2","username":"\u001b[2Jx"}]})",
       "a `username` that is not a handle (5 bytes)"},
      {R"({"invites":[{"inviter_username":"Root!"}]})", "a `inviter_username` that is not a handle (5 bytes)"},
      {R"({"dm":{"members":[{"user_id":"u","preferred_name":"\u202eevil"}]}})",
       "a `preferred_name` that is not a display name (7 bytes)"},
      {R"([{"username":"first.bad!"},{"username":"sec ond"}])", "a `username` that is not a handle (10 bytes)"},
      {R"({"username":"Al","preferred_name":"Al"})", ""},
  };
  for (const auto& c : cases) {
    auto doc = api::parse_json(c.body);
    ASSERT_TRUE(doc) << c.body;
    // A document without a problem gives an empty optional, which value_or turns into the empty
    // string the table uses for "none".
    EXPECT_EQ(account_fields_problem(doc->root()).value_or(""), c.problem) << c.body;
  }
  // This call takes the raw text and puts the path in front of the same problem wording; "Bob
  // Ross" appears in it as a size of 8 bytes.
  auto refused = check_answer_account_fields("/v1/directory/users", R"({"users":[{"id":"u","username":"Bob Ross"}]})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "/v1/directory/users answered a `username` that is not a handle (8 bytes); nothing of the answer was kept");
  EXPECT_TRUE(check_answer_account_fields("/v1/x", R"({"users":[{"id":"u","username":"bob"}]})"));
  EXPECT_TRUE(check_answer_account_fields("/v1/x", "not json")) << "left to the decoding";
}

}  // namespace
}  // namespace venlox::core
