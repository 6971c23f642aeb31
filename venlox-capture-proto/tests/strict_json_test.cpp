// The capture records' JSON view: the words and places of its faults, and what it keeps.
#include "strict_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace venlox::capture::json {
namespace {

// Line and column (as stored: bytes before it on its line) of a place.
std::pair<std::size_t, std::size_t> line_and_column(const Position& p) { return {p.line, p.column}; }

TEST(CaptureJson, EachMalformedTextIsRefusedInTheProtocolsWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "end of input while expecting a JSON value at line 1, column 1"},
      {"  ", "end of input while expecting a JSON value at line 1, column 3"},
      {R"({"a":1} x)", "trailing characters after the JSON value at line 1, column 9"},
      {"01", "trailing characters after the JSON value at line 1, column 2"},  // the number ends at its zero
      {"[00]", "expected `,` or `]` in an array at line 1, column 3"},
      {"x", "expected a JSON value at line 1, column 1"},
      {"tru", "expected a JSON value at line 1, column 1"},
      {"[nul1]", "expected a JSON value at line 1, column 2"},
      {"[", "end of input while expecting a JSON value at line 1, column 2"},
      {"[1", "end of input inside an array at line 1, column 3"},
      {"[1,", "end of input while expecting a JSON value at line 1, column 4"},
      {"[1 2]", "expected `,` or `]` in an array at line 1, column 4"},
      {"[1,]", "expected a JSON value at line 1, column 4"},
      {"{", "end of input inside an object at line 1, column 2"},
      {R"({"a":1)", "end of input inside an object at line 1, column 7"},
      {R"({"a":1,)", "end of input inside an object at line 1, column 8"},
      {R"({"a")", "expected `:` after an object key at line 1, column 5"},
      {R"({"a" 1})", "expected `:` after an object key at line 1, column 6"},
      {R"({"a":)", "end of input while expecting a JSON value at line 1, column 6"},
      {"{1:2}", "expected a quoted key at line 1, column 2"},
      {R"({"a":1,})", "expected a quoted key at line 1, column 8"},
      {R"({"a":1 "b":2})", "expected `,` or `}` in an object at line 1, column 8"},
      {R"("abc)", "end of input inside a string at line 1, column 5"},
      {"\"a\x01\"", "control character inside a string at line 1, column 3"},
      {R"("\q")", "invalid escape in a string at line 1, column 4"},
      {R"("\u12")", "end of input inside a \\u escape at line 1, column 4"},
      {R"("\u12g4")", "invalid \\u escape at line 1, column 6"},
      {R"("\udc00")", "lone low surrogate in a \\u escape at line 1, column 8"},
      {R"("\ud800)", "high surrogate without its low half at line 1, column 8"},
      {R"("\ud800x")", "high surrogate without its low half at line 1, column 8"},
      {R"("\ud800\u0041")", "high surrogate without its low half at line 1, column 14"},
      {R"("\ud800\u00)", "end of input inside a \\u escape at line 1, column 10"},
      {"\"\xff\"", "invalid UTF-8 inside a string at line 1, column 2"},
      {"\"ab\xe2\x80\"", "invalid UTF-8 inside a string at line 1, column 4"},
      {"-", "end of input inside a number at line 1, column 2"},
      {"-a", "invalid number at line 1, column 2"},
      {"1.", "invalid number at line 1, column 3"},
      {"1e+x", "invalid number at line 1, column 4"},
      {std::string(65, '[') + "1" + std::string(65, ']'), "JSON nested too deeply at line 1, column 66"},
      {"{\n  \"a\": [1,\n  2 x\n}", "expected `,` or `]` in an array at line 3, column 5"},
  };
  for (const auto& [text, expected] : cases) {
    const auto value = parse(text);
    ASSERT_FALSE(value.has_value()) << ::testing::PrintToString(text);
    // The whole text is compared, so rewording a fault or moving its column breaks this test.
    EXPECT_EQ(value.error(), expected) << ::testing::PrintToString(text);
  }
}

TEST(CaptureJson, ValuesKeepWhereTheyStandAndNumbersAsWritten) {
  // 1e400 is beyond the range of a double, so it survives only because the reader keeps the
  // literal and leaves any conversion to the record readers.
  const auto doc = parse("{\"a\": [1e400, -0.5],\n \"a\": {\"k\": null}}");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  ASSERT_EQ(doc->kind, Value::Kind::Object);
  ASSERT_EQ(doc->members.size(), 2u);
  EXPECT_EQ(doc->members[1].key, "a");  // a repeated key is kept for the record reader to refuse
  EXPECT_EQ(line_and_column(doc->members[1].key_at), (std::pair<std::size_t, std::size_t>{2, 1}));
  // A member's value sits in a vector of exactly one element, so `front()` needs no check for
  // empty.
  const Value& list = doc->members[0].value.front();
  EXPECT_EQ(line_and_column(list.start), (std::pair<std::size_t, std::size_t>{1, 6}));
  EXPECT_EQ(line_and_column(list.end), (std::pair<std::size_t, std::size_t>{1, 18}));  // an array ends at its bracket
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_EQ(list.items[0].text, "1e400");
  // The description quotes the literal with its sign, so a type fault shows the number just as the
  // sender wrote it.
  EXPECT_EQ(describe(list.items[1]), "floating point `-0.5`");
  // This equals the array's own end, but for another reason: -0.5 fills columns 14 to 17 and ends
  // just past them at 18, which is where the bracket stands.
  EXPECT_EQ(line_and_column(list.items[1].end), (std::pair<std::size_t, std::size_t>{1, 18}));  // a scalar just past its last byte
  // An object's end is the place of its closing brace, not the byte after it; faults about missing
  // fields rely on that to point at the brace.
  EXPECT_EQ(line_and_column(doc->end), (std::pair<std::size_t, std::size_t>{2, 17}));
  // Together with the nesting case above this fixes the limit: 65 arrays may stand inside each
  // other, but the innermost must be empty. A value within it would be one level too deep, which
  // is why the number at column 66 is refused.
  EXPECT_TRUE(parse(std::string(65, '[') + std::string(65, ']')).has_value());
}

}  // namespace
}  // namespace venlox::capture::json
