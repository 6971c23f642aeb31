/*
 * Holds parse_json to its exact error messages and positions, its nesting limit, and the way a
 * parsed document is read back. Refusals are compared as whole texts, line and column included.
 * Accepted documents are read through root() and its accessors, which keep duplicate keys, tell
 * the kinds of number apart and give strings with their escapes resolved.
 */
#include <gtest/gtest.h>

#include "venlox/api/json.hpp"

namespace venlox::api {
namespace {

struct SyntaxCase {
  std::string text;
  std::string expected;
};

TEST(JsonParse, RefusesMalformedTextsWithTheReaderTextAndPosition) {
  // A column is that of the byte at fault, counted from 1: in "[1,]" the bracket is the fourth.
  // When the text ends too early it is the last byte read, so the empty text gives column 0. An
  // error found only once a whole token was read stands at the token's end, as for 1e400, column
  // 5.
  const std::vector<SyntaxCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1} x)", "trailing characters at line 1 column 9"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul1", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1,x]", "expected value at line 1 column 4"},
      {R"("\q")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      // Positions count lines from 1 and bytes within the current line.
      {"{\n  \"a\": 1,\n}", "trailing comma at line 3 column 1"},
      {"[1]\n\n x", "trailing characters at line 3 column 2"},
      {"[\r\n\t1\n  2]", "expected `,` or `]` at line 3 column 3"},
      {"{\"\xc3\xa9\":x}", "expected value at line 1 column 7"},  // columns count bytes
  };
  for (const auto& c : cases) {
    const auto doc = parse_json(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().text(), c.expected) << c.text;
  }
}

TEST(JsonParse, NestingStopsAtTheRecursionLimit) {
  // 127 open arrays are accepted and the 128th is refused at its own bracket, column 128, before
  // any closing bracket is reached.
  const std::string deepest_allowed = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json(deepest_allowed).has_value());
  const auto too_deep = parse_json(std::string(128, '[') + std::string(128, ']'));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().text(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonParse, KeepsEveryEntryInOrderIncludingDuplicates) {
  const auto doc = parse_json(R"( {"b": 1, "a": [true, null], "b": "two"} )");
  ASSERT_TRUE(doc.has_value());
  const JsonValue root = doc->root();
  ASSERT_EQ(root.kind(), JsonKind::object);
  // Counts entries, not distinct names: "b" is there twice, and each can be reached by its index.
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root.key(0), "b");
  EXPECT_EQ(root.key(1), "a");
  EXPECT_EQ(root.key(2), "b");
  EXPECT_EQ(root.entry(2).as_string(), "two");
  EXPECT_EQ(root.entry(1).size(), 2u);
  EXPECT_TRUE(root.entry(1).item(1).is_null());
  // The DOM copy keeps the last duplicate at the first one's place.
  EXPECT_EQ(root.to_ordered_json().dump(), R"({"b":"two","a":[true,null]})");
}

TEST(JsonParse, EachKindOfNumberReadsThroughItsAccessor) {
  const auto unsigned_max = parse_json("18446744073709551615");
  ASSERT_EQ(unsigned_max->root().kind(), JsonKind::unsigned_integer);
  EXPECT_EQ(unsigned_max->root().as_u64(), 18446744073709551615ull);
  // A double cannot hold 2^64 - 1, so the value rounds to 2^64; the literal rounds the same way,
  // which is why the two compare equal.
  EXPECT_EQ(unsigned_max->root().as_f64(), 18446744073709551615.0);
  const auto signed_min = parse_json("-9223372036854775808");
  ASSERT_EQ(signed_min->root().kind(), JsonKind::signed_integer);
  EXPECT_EQ(signed_min->root().as_i64(), std::numeric_limits<std::int64_t>::min());
  // -2^63 is a power of two, so this conversion is exact.
  EXPECT_EQ(signed_min->root().as_f64(), -9223372036854775808.0);
  const auto negative_zero = parse_json("-0");
  // An integer has no negative zero, so the sign survives only as a floating value. The next check
  // uses signbit because -0.0 == 0.0 is true.
  ASSERT_EQ(negative_zero->root().kind(), JsonKind::floating);
  EXPECT_TRUE(std::signbit(negative_zero->root().as_f64()));
  EXPECT_EQ(parse_json("-1.25E+2")->root().as_f64(), -125.0);
}

TEST(JsonParse, StringsReadDecoded) {
  const auto doc = parse_json(R"({"k\u00e9y":"a\nb\ud83d\ude00"})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->root().key(0), "k\xc3\xa9y");
  EXPECT_EQ(doc->root().entry(0).as_string(), "a\nb\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace venlox::api
