/*
 * Reads JSON texts into a small C++ record and pins the exact error text for inputs that do not
 * fit. The record tests go through read_foo, which opens a reader on a document, takes the fields
 * one after another without checking each for failure, and asks for the error once at the end.
 * Readers for nested values report into the same state, so a fault inside a list surfaces from
 * that one call. The last tests use the reader directly for integer ranges and lists, and check
 * the wording helpers by themselves.
 */
#include <gtest/gtest.h>

#include "venlox/api/json.hpp"

namespace venlox::api {
namespace {

// A record of the shapes most records have: a required text, an optional
// number, a unit enum, a narrow integer and an optional nested record list.
struct ReadItem {
  std::uint32_t a = 0;
};

struct Foo {
  std::string id;
  // An absent key and an explicit null both leave this empty.
  std::optional<std::uint32_t> n;
  // Holds the position of the matched name in the list given to required_enum, so "b" is stored as
  // 1.
  std::size_t kind = 0;
  // 255 is the largest number that fits; 300 in the text is reported as an error and is not cut
  // down to eight bits.
  std::uint8_t small = 0;
  std::vector<ReadItem> items;
};

// Makes no finish call of its own. A missing `a` is recorded with the reader that `v` came from,
// and read_foo returns it.
ReadItem read_item(const ValueReader& v) {
  ReadItem item;
  const ObjectReader obj = v.object("struct Item");
  item.a = obj.required<std::uint32_t>("a");
  return item;
}

// Reads Foo; the error text or nothing.
std::optional<std::string> read_foo(const JsonDoc& doc, Foo& foo, bool deny_unknown = false) {
  JsonReader reader(doc);
  const ObjectReader obj = reader.root().object("struct Foo");
  // The list has to name each key read below, or a well-formed record would be refused as having
  // an unknown field.
  if (deny_unknown) obj.deny_unknown_fields({"id", "n", "kind", "small", "items"});
  // A failed read does not leave the function. Later fields are still read, which is what lets an
  // error that stands earlier in the text replace one found first.
  foo.id = obj.required<std::string>("id");
  foo.n = obj.optional<std::uint32_t>("n");
  foo.kind = obj.required_enum("kind", {"a", "b"});
  foo.small = obj.required<std::uint8_t>("small");
  if (auto items = obj.optional_field("items")) {
    const ArrayReader list = items->array();
    // Items are appended, so the caller has to pass a Foo with an empty list; reading into the
    // same object twice would keep the first items.
    for (std::size_t i = 0; i < list.size(); ++i) foo.items.push_back(read_item(list[i]));
  }
  if (auto err = obj.finish()) return err->text();
  return std::nullopt;
}

std::optional<std::string> read_foo_text(std::string_view text, bool deny_unknown = false) {
  auto doc = parse_json(text);
  // The prefix keeps a text that does not parse at all apart from one that parses but does not fit
  // the record.
  if (!doc) return "syntax: " + doc.error().text();
  Foo foo;
  return read_foo(*doc, foo, deny_unknown);
}

TEST(JsonRead, ReadsAWellFormedRecord) {
  // Besides the plain values, this text holds a null for the optional number, an unlisted key `zz`
  // that is skipped with its array, and the top value of a u8.
  const auto doc = parse_json(R"({"id":"x","n":null,"zz":[1],"kind":"b","small":255,"items":[{"a":1},{"a":2}]})");
  ASSERT_TRUE(doc.has_value());
  Foo foo;
  EXPECT_EQ(read_foo(*doc, foo), std::nullopt);
  EXPECT_EQ(foo.id, "x");
  EXPECT_EQ(foo.n, std::nullopt);
  EXPECT_EQ(foo.kind, 1u);
  EXPECT_EQ(foo.small, 255);
  ASSERT_EQ(foo.items.size(), 2u);
  EXPECT_EQ(foo.items[1].a, 2u);
}

struct TypedCase {
  std::string text;
  std::string expected;
};

TEST(JsonRead, RefusesRecordsWithTheReaderTextAndPosition) {
  // Columns count from 1 and usually name the last character consumed: in `{"id":5` the 5 is
  // column 7, and 300 in the `small` case ends at column 32. A wrongly placed map or array is
  // reported just before its opening bracket, so `{"id":{}` gives column 6 and a top-level array
  // gives column 0. A missing field is reported at the closing brace of its object. A duplicate
  // key is reported just before the colon, so a space after the key moves it from 14 to 15.
  const std::vector<TypedCase> cases = {
      {R"({"kind":"a","small":1})", "missing field `id` at line 1 column 22"},
      {R"({"id":5,"kind":"a","small":1})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":"x","id":"y","kind":"a","small":1})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"x","id" :"y","kind":"a","small":1})", "duplicate field `id` at line 1 column 15"},
      {R"({"id":"x","kind":"c","small":1})", "unknown variant `c`, expected `a` or `b` at line 1 column 20"},
      {R"({"id":"x","kind":5,"small":1})", "expected value at line 1 column 18"},
      {R"({"id":"x","kind":{"a":1},"small":1})", "invalid type: integer `1`, expected unit at line 1 column 23"},
      {R"({"id":"x","kind":"a","small":300})", "invalid value: integer `300`, expected u8 at line 1 column 32"},
      {R"({"id":"x","n":1.5,"kind":"a","small":1})", "invalid type: floating point `1.5`, expected u32 at line 1 column 17"},
      {R"({"id":"x","n":"abc","kind":"a","small":1})", "invalid type: string \"abc\", expected u32 at line 1 column 19"},
      {R"({"id":"x","n":-1,"kind":"a","small":1})", "invalid value: integer `-1`, expected u32 at line 1 column 16"},
      {R"({"id":"x","n":-0,"kind":"a","small":1})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 16"},
      {R"({"id":"x","n":1e20,"kind":"a","small":1})",
       "invalid type: floating point `100000000000000000000.0`, expected u32 at line 1 column 18"},
      {R"({"id":"x","n":true,"kind":"a","small":1})", "invalid type: boolean `true`, expected u32 at line 1 column 18"},
      {R"({"id":null,"kind":"a","small":1})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":{},"kind":"a","small":1})", "invalid type: map, expected a string at line 1 column 6"},
      {R"({"id":"x","kind":"a","small":1,"items":{}})", "invalid type: map, expected a sequence at line 1 column 39"},
      {R"({"id":"x","kind":"a","small":1,"items":[{"a":1},{}]})", "missing field `a` at line 1 column 50"},
      {R"({"id":"x","kind":"a","small":1,"items":[5]})", "invalid type: integer `5`, expected struct Item at line 1 column 41"},
      {"[1]", "invalid type: sequence, expected struct Foo at line 1 column 0"},
      {" true", "invalid type: boolean `true`, expected struct Foo at line 1 column 5"},
      {"{\"id\":\"a\\tb\\\"\",\n\"kind\":\"a\",\n\"small\":\"q\"}",
       "invalid type: string \"q\", expected u8 at line 3 column 11"},
      // The first error in text order wins, whatever order the fields are read in.
      {R"({"small":300,"id":5,"kind":"a"})", "invalid value: integer `300`, expected u8 at line 1 column 12"},
      {R"({"id":"x","kind":"z","small":1,"id":"y"})", "unknown variant `z`, expected `a` or `b` at line 1 column 20"},
      // Missing fields are noticed at the end, in declaration order.
      {R"({"small":1})", "missing field `id` at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_foo_text(c.text), c.expected) << c.text;
}

TEST(JsonRead, UnknownKeysAreSkippedEvenWhenDuplicatedUnlessRefused) {
  // `zz` appears twice on purpose: a repeat is an error for a declared key such as `id`, but not
  // for a key that is skipped.
  const std::string text = R"({"id":"x","zz":1,"zz":2,"kind":"a","small":1})";
  EXPECT_EQ(read_foo_text(text), std::nullopt);
  EXPECT_EQ(read_foo_text(text, true),
            "unknown field `zz`, expected one of `id`, `n`, `kind`, `small`, `items` at line 1 column 14");
}

TEST(JsonRead, RecordFromABuiltValueCarriesTheMessageAlone) {
  // A document built from a value has no source text, so the messages carry no line or column.
  ordered_json value = {{"small", 1}, {"kind", "a"}};
  const JsonDoc doc = json_doc_from_value(value);
  Foo foo;
  EXPECT_EQ(read_foo(doc, foo), "missing field `id`");
  value["id"] = "x";
  value["n"] = -3;
  // A second object keeps the outcome of the first read out of this one.
  Foo again;
  EXPECT_EQ(read_foo(json_doc_from_value(value), again), "invalid value: integer `-3`, expected u32");
}

TEST(JsonRead, IntegerRangesPerTargetType) {
  // The numbers sit on both sides of the type limits: 127 and 128 for i8, 4294967295 and
  // 4294967296 for u32, and 9223372036854775808, which is one more than i64 can hold. The lambdas
  // below pick them by index.
  const auto doc = parse_json(R"([127, 128, -128, -129, 4294967295, 4294967296, 9223372036854775808, -1])");
  ASSERT_TRUE(doc.has_value());
  const auto first_error = [&](auto read) {
    // Errors stay with the reader, so each check gets a fresh one over the same document.
    JsonReader reader(*doc);
    read(reader.root().array());
    auto err = reader.finish();
    // `message` is the bare wording, where text() would add the position.
    return err ? err->message : std::string("ok");
  };
  EXPECT_EQ(first_error([](const ArrayReader& a) { (void)a[0].get<std::int8_t>(); (void)a[2].get<std::int8_t>(); }), "ok");
  EXPECT_EQ(first_error([](const ArrayReader& a) { (void)a[1].get<std::int8_t>(); }),
            "invalid value: integer `128`, expected i8");
  EXPECT_EQ(first_error([](const ArrayReader& a) { (void)a[3].get<std::int8_t>(); }),
            "invalid value: integer `-129`, expected i8");
  EXPECT_EQ(first_error([](const ArrayReader& a) { (void)a[4].get<std::uint32_t>(); }), "ok");
  EXPECT_EQ(first_error([](const ArrayReader& a) { (void)a[5].get<std::uint32_t>(); }),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(first_error([](const ArrayReader& a) { (void)a[6].get<std::int64_t>(); }),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(first_error([](const ArrayReader& a) { (void)a[7].get<std::uint64_t>(); }),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(first_error([](const ArrayReader& a) { (void)a[7].get<double>(); (void)a[0].get<bool>(); }),
            "invalid type: integer `127`, expected a boolean");
}

TEST(JsonRead, ScalarListsAndVariantTexts) {
  const auto doc = parse_json(R"(["x", "y"])");
  ASSERT_TRUE(doc.has_value());
  JsonReader reader(*doc);
  EXPECT_EQ(reader.root().list<std::string>(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(reader.finish(), std::nullopt);

  // The wording changes with the number of names: none, one, two joined by "or", and from three on
  // a list after "one of". The spans view this vector, so it has to outlive the calls.
  const std::vector<std::string_view> names = {"a", "b", "c"};
  EXPECT_EQ(unknown_variant_text("x", {}), "unknown variant `x`, there are no variants");
  EXPECT_EQ(unknown_variant_text("x", std::span(names).first(1)), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant_text("x", std::span(names).first(2)), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant_text("x", names), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_field_text("x", {}), "unknown field `x`, there are no fields");
}

}  // namespace
}  // namespace venlox::api
