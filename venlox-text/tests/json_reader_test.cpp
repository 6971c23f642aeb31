// The strict reader: what it refuses and where, under each of its rules, and what it keeps of
// what it takes.
#include "venlox/text/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace venlox::text::json {
namespace {

using K = FaultKind;

// The strictest reading: the 128th open container refused, UTF-8 checked when a string closes.
constexpr Rules kStrict{};
// The lenient variants: any value past 64 open containers refused, UTF-8 checked as read, a
// digit after a leading zero left to the caller, numbers past a double's range taken.
constexpr Rules kLenient{.nesting = {.most_enclosing = 64, .containers_only = false},
                         .utf8 = Utf8Check::as_read,
                         .leading_zero_ends_number = true,
                         .refuse_out_of_range = false};

struct FaultCase {
  std::string text;
  Fault expected;
};

void expect_faults(const std::vector<FaultCase>& cases, const Rules& rules) {
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    const auto doc = parse(c.text, rules);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(static_cast<int>(doc.error().kind), static_cast<int>(c.expected.kind));
    EXPECT_EQ(doc.error().at, c.expected.at);
    EXPECT_EQ(doc.error().from, c.expected.from);
  }
}

TEST(JsonFaults, EachMalformedTextIsRefusedWithItsKindAndPlace) {
  const std::vector<FaultCase> cases = {
      // the document
      {"", {K::end_before_value, 0, 0}},
      {"   ", {K::end_before_value, 3, 3}},
      {R"({"a":1} x)", {K::trailing_characters, 8, 8}},
      {"1 2", {K::trailing_characters, 2, 2}},
      {"x", {K::expected_value, 0, 0}},
      {"[1,x]", {K::expected_value, 3, 3}},
      {"[,1]", {K::expected_value, 1, 1}},
      {"\xef\xbb\xbf{}", {K::expected_value, 0, 0}},  // no byte-order mark
      // literals
      {"tru", {K::literal_cut_short, 3, 0}},
      {"[nul1]", {K::bad_literal, 4, 1}},
      {"falsy", {K::bad_literal, 4, 0}},
      // arrays
      {"[", {K::end_after_array_start, 1, 1}},
      {"[1", {K::end_after_array_item, 2, 2}},
      {"[1,", {K::end_before_value, 3, 3}},
      {"[1 2]", {K::array_expects_comma_or_end, 3, 3}},
      {"[1,]", {K::array_trailing_comma, 3, 3}},
      // objects
      {"{", {K::end_in_object, 1, 1}},
      {R"({"a":1)", {K::end_in_object, 6, 6}},
      {R"({"a":1,)", {K::end_after_object_comma, 7, 7}},
      {R"({"a")", {K::end_after_key, 4, 4}},
      {R"({"a":)", {K::end_before_value, 5, 5}},
      {"{1:2}", {K::key_not_string, 1, 1}},
      {R"({"a" 1})", {K::expected_colon, 5, 5}},
      {R"({"a":1 "b":2})", {K::object_expects_comma_or_end, 7, 7}},
      {R"({"a":1,})", {K::object_trailing_comma, 7, 7}},
      // strings and their escapes
      {R"("abc)", {K::end_in_string, 4, 0}},
      {"\"\\", {K::end_in_string, 2, 0}},
      {"\"a\x01\"", {K::control_character, 2, 0}},
      {"\"a\tb\"", {K::control_character, 2, 0}},
      {R"("\q")", {K::invalid_escape, 2, 0}},
      {R"("\u12")", {K::hex_cut_short, 3, 0}},
      {R"("\u12g4")", {K::bad_hex_digit, 5, 0}},
      {R"("\udc00")", {K::lone_low_surrogate, 7, 0}},
      {R"("\ud800)", {K::low_half_cut_short, 7, 7}},
      {R"(["\ud800\)", {K::low_half_cut_short, 9, 8}},
      {R"("\ud800x")", {K::missing_low_half, 7, 7}},
      {R"("\ud800\x")", {K::missing_low_half, 8, 7}},
      {R"("\ud800\u00)", {K::low_half_hex_cut_short, 9, 0}},
      {R"("\ud800\uzz00")", {K::low_half_bad_hex_digit, 9, 0}},
      {R"("\ud800\u0041")", {K::not_low_surrogate, 13, 0}},
      {R"("\ud800\ud800")", {K::not_low_surrogate, 13, 0}},
      // checked once the string is closed: the ill-formed byte is named by the closing quote,
      // and a later fault of the same string comes first
      {"\"\xff\"", {K::invalid_utf8, 2, 0}},
      {"\"ab\xc0\xaf\"", {K::invalid_utf8, 5, 0}},      // overlong
      {"\"\xed\xa0\x80\"", {K::invalid_utf8, 4, 0}},    // a surrogate
      {"\"\xf4\x90\x80\x80\"", {K::invalid_utf8, 5, 0}},  // past U+10FFFF
      {"\"\xe2\x80\"", {K::invalid_utf8, 3, 0}},        // cut short
      {"{\"\xff\":1}", {K::invalid_utf8, 3, 1}},        // keys too
      {"\"\xff\\q\"", {K::invalid_escape, 3, 0}},
      {"\"\xff", {K::end_in_string, 2, 0}},
      // numbers
      {"-", {K::end_after_minus, 1, 0}},
      {"-a", {K::missing_digit, 1, 0}},
      {"[-]", {K::missing_digit, 2, 1}},
      {"1.", {K::number_cut_short, 2, 0}},
      {"1.e5", {K::missing_digit, 2, 0}},
      {"1e", {K::number_cut_short, 2, 0}},
      {"1e+", {K::number_cut_short, 3, 0}},
      {"1e+x", {K::missing_digit, 3, 0}},
      {"01", {K::leading_zero, 1, 0}},
      {"-01", {K::leading_zero, 2, 0}},
      {"1e400", {K::number_out_of_range, 5, 0}},
      {"[-1e400]", {K::number_out_of_range, 7, 1}},
      {"1" + std::string(400, '0') + ".5", {K::number_out_of_range, 403, 0}},
  };
  expect_faults(cases, kStrict);
}

TEST(JsonFaults, TheLenientRulesRefuseOtherwise) {
  const std::vector<FaultCase> cases = {
      // UTF-8 as read: the first ill-formed sequence is the fault, before anything after it
      {"\"ab\xff\"", {K::invalid_utf8, 3, 0}},
      {"\"\xff\\q\"", {K::invalid_utf8, 1, 0}},
      {"\"\xe2\x80", {K::invalid_utf8, 1, 0}},
      {"\"\xe2\"", {K::invalid_utf8, 1, 0}},
      {"\"\xc0\xaf\"", {K::invalid_utf8, 1, 0}},
      {"\"\xed\xa0\x80\"", {K::invalid_utf8, 1, 0}},
      // a leading zero ends its number, so what follows is out of place
      {"01", {K::trailing_characters, 1, 1}},
      {"[-01]", {K::array_expects_comma_or_end, 3, 3}},
      {R"({"a":00})", {K::object_expects_comma_or_end, 6, 6}},
  };
  expect_faults(cases, kLenient);
  for (const char* taken : {"1e400", "-1e400", "[1e999,0]"}) {
    EXPECT_TRUE(parse(taken, kLenient).has_value()) << taken;
  }
}

TEST(JsonFaults, NestingStopsAtEachRulesLimit) {
  const auto arrays = [](std::size_t n, std::string_view inner) {
    return std::string(n, '[') + std::string(inner) + std::string(n, ']');
  };
  // Containers only: 127 arrays may be open, the 128th is refused at its bracket; a scalar
  // inside the 127th is fine.
  EXPECT_TRUE(parse(arrays(127, ""), kStrict).has_value());
  EXPECT_TRUE(parse(arrays(127, "1"), kStrict).has_value());
  EXPECT_EQ(parse(arrays(128, ""), kStrict).error(), (Fault{K::too_deep, 127, 127}));
  std::string nested_objects;
  for (int i = 0; i < 128; ++i) nested_objects += R"({"a":)";
  EXPECT_EQ(parse(nested_objects, kStrict).error(), (Fault{K::too_deep, 127 * 5, 127 * 5}));
  // Every value: nothing may begin inside more than 64 open containers, so the 65th array may
  // be opened only when it stays empty.
  EXPECT_TRUE(parse(arrays(65, ""), kLenient).has_value());
  EXPECT_EQ(parse(arrays(65, "1"), kLenient).error(), (Fault{K::too_deep, 65, 65}));
  EXPECT_EQ(parse(arrays(66, ""), kLenient).error(), (Fault{K::too_deep, 65, 65}));
  EXPECT_TRUE(parse(arrays(64, "1"), kLenient).has_value());
  // The end of the text is met before the depth.
  EXPECT_EQ(parse(std::string(70, '['), kLenient).error(), (Fault{K::too_deep, 65, 65}));
  EXPECT_EQ(parse(std::string(40, '['), kLenient).error(), (Fault{K::end_after_array_start, 40, 40}));
}

TEST(JsonDocument, KeepsEveryEntryInOrderWithItsPlaces) {
  const std::string text = R"( {"b": 1, "a": [true, null], "b": "two"} )";
  const auto doc = parse(text, kStrict);
  ASSERT_TRUE(doc.has_value());
  const Node& root = doc->nodes[0];
  ASSERT_EQ(root.kind, Kind::object);
  EXPECT_EQ(root.begin, 1u);
  EXPECT_EQ(root.end, text.size() - 1);
  ASSERT_EQ(root.count, 3u);
  const auto key = [&](std::size_t i) {
    const Entry& e = doc->entries[root.first + i];
    return doc->pool.substr(e.key_first, e.key_size);
  };
  EXPECT_EQ(key(0), "b");
  EXPECT_EQ(key(1), "a");
  EXPECT_EQ(key(2), "b");  // a duplicate is kept; what it means is the caller's to say
  const Entry& second_b = doc->entries[root.first + 2];
  EXPECT_EQ(text.substr(second_b.key_begin, second_b.key_end - second_b.key_begin), R"("b")");
  const Node& two = doc->nodes[second_b.value];
  EXPECT_EQ(two.kind, Kind::string);
  EXPECT_EQ(doc->pool.substr(two.first, two.count), "two");
  EXPECT_EQ(text.substr(two.begin, two.end - two.begin), R"("two")");
  const Node& list = doc->nodes[doc->entries[root.first + 1].value];
  ASSERT_EQ(list.kind, Kind::array);
  ASSERT_EQ(list.count, 2u);
  EXPECT_EQ(doc->nodes[doc->items[list.first]].kind, Kind::boolean);
  EXPECT_TRUE(doc->nodes[doc->items[list.first]].number.boolean);
  EXPECT_EQ(doc->nodes[doc->items[list.first + 1]].kind, Kind::null);
  EXPECT_EQ(text.substr(list.begin, list.end - list.begin), "[true, null]");
}

TEST(JsonDocument, NumbersKeepTheirKinds) {
  struct NumberCase {
    std::string text;
    Kind kind;
    double value;
  };
  const std::vector<NumberCase> cases = {
      {"0", Kind::unsigned_integer, 0},
      {"18446744073709551615", Kind::unsigned_integer, 18446744073709551615.0},
      {"-1", Kind::signed_integer, -1},
      {"-9223372036854775808", Kind::signed_integer, -9223372036854775808.0},
      {"-9223372036854775809", Kind::floating, -9223372036854775809.0},
      {"18446744073709551616", Kind::floating, 18446744073709551616.0},
      {"-0", Kind::floating, -0.0},
      {"2.5", Kind::floating, 2.5},
      {"-1.25E+2", Kind::floating, -125.0},
      {"1e-400", Kind::floating, 0.0},          // below a double's range: zero
      {"0." + std::string(400, '0') + "1", Kind::floating, 0.0},
      {"4.9e-324", Kind::floating, 4.9e-324},   // the smallest subnormal
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto doc = parse(c.text, kStrict);
    ASSERT_TRUE(doc.has_value());
    const Node& n = doc->nodes[0];
    EXPECT_EQ(n.kind, c.kind);
    const double value = n.kind == Kind::unsigned_integer ? static_cast<double>(n.number.u64)
                         : n.kind == Kind::signed_integer ? static_cast<double>(n.number.i64)
                                                          : n.number.f64;
    EXPECT_EQ(value, c.value);
  }
  EXPECT_EQ(parse("18446744073709551615", kStrict)->nodes[0].number.u64, 18446744073709551615ull);
  EXPECT_EQ(parse("-9223372036854775808", kStrict)->nodes[0].number.i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(std::signbit(parse("-0", kStrict)->nodes[0].number.f64));
  EXPECT_TRUE(std::signbit(parse("-1e-400", kStrict)->nodes[0].number.f64));
}

TEST(JsonDocument, DecodesEscapesAndSurrogatePairs) {
  for (const Rules& rules : {kStrict, kLenient}) {
    const auto doc = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00\u0000")", rules);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->pool, std::string("a\"\\/\b\f\n\r\t\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\0", 19));
  }
}

TEST(JsonPieces, StringsAndNumbersReadOnTheirOwn) {
  // Inside a larger text, from the opening quote: the offset past the closing one.
  std::string out = "kept:";
  const std::string text = "[\"x\\u0041\xff\", 1]";
  EXPECT_EQ(scan_string(text, 1, out, Utf8Check::none), 11u);
  EXPECT_EQ(out, "kept:xA\xff");  // no check: the bytes pass as they are
  EXPECT_EQ(scan_string(text, 1, out, Utf8Check::as_read).error(), (Fault{K::invalid_utf8, 9, 1}));

  Number number;
  ASSERT_TRUE(scan_number("[-12.5e-3,", 1, false, number).has_value());
  const Number* n = &number;
  EXPECT_EQ(n->begin, 1u);
  EXPECT_EQ(n->end, 9u);
  EXPECT_TRUE(n->negative);
  EXPECT_FALSE(n->integral);
  EXPECT_EQ(n->magnitude, 12u);
  EXPECT_TRUE(n->has_exponent);
  EXPECT_TRUE(n->negative_exponent);
  Number big_number;
  ASSERT_TRUE(scan_number("123456789012345678901234567890", 0, false, big_number).has_value());
  const Number* big = &big_number;
  EXPECT_TRUE(big->overflowed);
  EXPECT_TRUE(big->integral);

  EXPECT_EQ(to_double("-12.5e-3").value, -0.0125);
  EXPECT_FALSE(to_double("1e308").out_of_range);
  const DoubleValue huge = to_double("-1e400");
  EXPECT_TRUE(huge.out_of_range);
  EXPECT_TRUE(std::isinf(huge.value) && huge.value < 0);
  const DoubleValue tiny = to_double("1e-400");
  EXPECT_TRUE(tiny.out_of_range);
  EXPECT_EQ(tiny.value, 0.0);

  EXPECT_EQ(scan_literal("[null]", 1, "null"), 5u);
  EXPECT_EQ(scan_literal("nul", 0, "null").error(), (Fault{K::literal_cut_short, 3, 0}));
  EXPECT_EQ(skip_space(" \t\r\n x", 0), 5u);
  EXPECT_EQ(skip_space("  ", 1), 2u);
}

TEST(JsonPositions, LinesCountFromOneAndColumnsCountBytes) {
  const std::string text = "{\n  \"\xc3\xa9\": 1,\r\n}";
  const std::pair<std::size_t, Position> cases[] = {
      {0, {1, 0}}, {1, {1, 1}}, {2, {2, 0}}, {4, {2, 2}}, {9, {2, 7}}, {13, {2, 11}}, {14, {3, 0}}, {text.size(), {3, 1}},
  };
  for (const auto& [offset, expected] : cases) EXPECT_EQ(position_of(text, offset), expected) << offset;
}

}  // namespace
}  // namespace venlox::text::json
