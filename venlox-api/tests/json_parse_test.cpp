#include <gtest/gtest.h>

#include "venlox/api/json.hpp"

namespace venlox::api {
namespace {

struct SyntaxCase {
  std::string text;
  std::string expected;
};

TEST(JsonParse, RefusesMalformedTextsWithTheReaderTextAndPosition) {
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

TEST(JsonParse, NumbersKeepTheirKinds) {
  struct NumberCase {
    std::string text;
    JsonKind kind;
    double value;
  };
  const std::vector<NumberCase> cases = {
      {"0", JsonKind::unsigned_integer, 0},
      {"18446744073709551615", JsonKind::unsigned_integer, 18446744073709551615.0},
      {"-9223372036854775808", JsonKind::signed_integer, -9223372036854775808.0},
      {"-9223372036854775809", JsonKind::floating, -9223372036854775809.0},
      {"18446744073709551616", JsonKind::floating, 18446744073709551616.0},
      {"-0", JsonKind::floating, -0.0},
      {"2.5", JsonKind::floating, 2.5},
      {"-1.25E+2", JsonKind::floating, -125.0},
      {"1e-400", JsonKind::floating, 0.0},
  };
  for (const auto& c : cases) {
    const auto doc = parse_json(c.text);
    ASSERT_TRUE(doc.has_value()) << c.text;
    EXPECT_EQ(doc->root().kind(), c.kind) << c.text;
    EXPECT_EQ(doc->root().as_f64(), c.value) << c.text;
  }
  EXPECT_EQ(parse_json("18446744073709551615")->root().as_u64(), 18446744073709551615ull);
  EXPECT_TRUE(std::signbit(parse_json("-0")->root().as_f64()));
}

TEST(JsonParse, DecodesEscapesAndSurrogatePairs) {
  const auto doc = parse_json(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->root().as_string(), "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace venlox::api
