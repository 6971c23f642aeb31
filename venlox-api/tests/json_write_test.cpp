/*
 * Compares the JSON writer's output byte for byte: string escapes, number forms, compact and
 * indented layout, and binary values. Writing returns a result that may hold an error, which the
 * tests provoke with text that is not UTF-8. One test also feeds parsed documents back through the
 * writer.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "venlox/api/json.hpp"

namespace venlox::api {
namespace {

TEST(JsonWrite, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  const ordered_json v = {{"s", "q\"b\\n\nt\tr\rb\bf\f\x01\x1f\x7f/\xc3\xa9\xf0\x9f\x98\x80"}};
  EXPECT_EQ(to_json_text(v).value(),
            "{\"s\":\"q\\\"b\\\\n\\nt\\tr\\rb\\bf\\f\\u0001\\u001f\x7f/\xc3\xa9\xf0\x9f\x98\x80\"}");
}

TEST(JsonWrite, NumbersInShortestRoundTripForm) {
  struct NumberCase {
    ordered_json value;
    std::string text;
  };
  // A whole double keeps its ".0", so it reads back as floating point. The cases sit at the switch
  // to exponents: 1e15 is written out and 1e16 is not, 0.00001 is written out and 1e-6 is not.
  // JSON has no NaN or infinity, so both become null.
  const std::vector<NumberCase> cases = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.value).value(), c.text) << c.text;
}

TEST(JsonWrite, CompactAndPrettyFormsKeepInsertionOrder) {
  ordered_json v = ordered_json::object();
  v["z"] = ordered_json::array({1, "two"});
  v["a"] = ordered_json::object();
  v["m"] = ordered_json::array();
  v["o"] = {{"k", nullptr}};
  EXPECT_EQ(to_json_text(v).value(), R"({"z":[1,"two"],"a":{},"m":[],"o":{"k":null}})");
  // Empty objects and arrays stay on one line in the indented form too.
  EXPECT_EQ(to_json_text_pretty(v).value(),
            "{\n  \"z\": [\n    1,\n    \"two\"\n  ],\n  \"a\": {},\n  \"m\": [],\n  \"o\": {\n    \"k\": null\n  }\n}");
}

TEST(JsonWrite, InvalidUtf8IsAnErrorValue) {
  // In order: a byte that never occurs in UTF-8, a cut-off sequence, a surrogate, an overlong
  // slash, and a code point past U+10FFFF. Each is tried as a value and as a key.
  for (const std::string bad : {"\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf", "a\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(to_json_text(ordered_json{{"k", bad}}).has_value());
    EXPECT_FALSE(to_json_text(ordered_json{{bad, 1}}).has_value());
  }
}

TEST(JsonWrite, ParsedTextsWriteBackUnchanged) {
  // Only texts already in the writer's own form can come back unchanged, so there are no spaces
  // and each number is in its shortest form.
  for (const std::string text : {
           R"({"b":1,"a":[true,null,-5,2.5,"\u0001é"],"c":{"d":{}}})",
           R"([18446744073709551615,-9223372036854775808,1e-7,0.0001])",
           R"("\"\\\n")",
       }) {
    const auto doc = parse_json(text);
    ASSERT_TRUE(doc.has_value()) << text;
    EXPECT_EQ(to_json_text(doc->root().to_ordered_json()).value(), text);
  }
}

TEST(JsonWrite, BinaryValuesAreWrittenAsArraysOfByteValues) {
  EXPECT_EQ(to_json_text(ordered_json::binary({})).value(), "[]");
  // The values step across one, two and three digits.
  EXPECT_EQ(to_json_text(ordered_json::binary({0, 9, 10, 99, 100, 255})).value(), "[0,9,10,99,100,255]");
  ordered_json tagged = ordered_json::object();
  tagged["ok"] = ordered_json::binary({1, 2});
  EXPECT_EQ(to_json_text(tagged).value(), "{\"ok\":[1,2]}");
}

}  // namespace
}  // namespace venlox::api
