/*
 * Runs JSON texts through parse_json and read_message_cursor and checks either the decoded cursor
 * or the exact error text. An object and a two-element array are both accepted forms.
 */
#include <gtest/gtest.h>

#include "venlox/core/ds/message_cursor.hpp"

using namespace venlox::core;

TEST(MessageCursor, AcceptedShapesAndErrors) {
  struct Case {
    const char* json;
    std::optional<MessageCursor> cursor;
    // Compared only when cursor is empty; rows that decode leave it as "".
    const char* error;
  };
  // An unknown key such as "extra" is skipped, but a repeated known key is an error.
  const Case cases[] = {
      {R"({"sent_at":"t","id":"m","extra":1})", MessageCursor{"t", "m"}, ""},
      {R"(["t","m"])", MessageCursor{"t", "m"}, ""},
      {R"(["t"])", std::nullopt, "invalid length 1, expected struct MessageCursor with 2 elements"},
      {R"(["t","m","x"])", std::nullopt, "invalid length 3, expected fewer elements in array"},
      {R"({"sent_at":"t"})", std::nullopt, "missing field `id`"},
      {R"({"sent_at":"t","id":"a","id":"b"})", std::nullopt, "duplicate field `id`"},
      {R"({"sent_at":"t","id":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {"null", std::nullopt, "invalid type: null, expected struct MessageCursor"},
      {"\"x\"", std::nullopt, "invalid type: string \"x\", expected struct MessageCursor"},
  };
  for (const auto& c : cases) {
    auto doc = venlox::api::parse_json(c.json);
    // Rows that fail must still parse as JSON, so the error under test comes from
    // read_message_cursor.
    ASSERT_TRUE(doc) << c.json;
    const auto read = read_message_cursor(doc->root());
    if (c.cursor) {
      ASSERT_TRUE(read) << c.json << ": " << read.error().message;
      EXPECT_EQ(*read, *c.cursor);
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error().message, c.error) << c.json;
    }
  }
}
