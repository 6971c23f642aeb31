// Declared records: the reader, the writer and the allowed keys that follow from one table.
#include <gtest/gtest.h>

#include "venlox/api/wire_record.hpp"
#include "venlox/api/wire_record_partial.hpp"

namespace venlox::api {
namespace {

// In array form the values follow kTagFields: name, weight, pinned. Changing the order of that
// table would change what ["u",2,true] means.
struct Tag {
  std::string name;
  std::optional<std::int64_t> weight;
  bool pinned = false;
  friend bool operator==(const Tag&, const Tag&) = default;
};

struct Origin {
  std::string id;
  std::optional<std::string> by;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// read_kind casts a list position to this type, so the enumerators have to stay in the order of
// its names.
enum class ChannelKind { text, voice };

struct Item {
  Origin origin;  // its keys stand in the item's own object
  std::uint32_t count = 0;
  std::optional<std::string> note;
  std::vector<Tag> tags;
  std::optional<Tag> main;
  ChannelKind kind = ChannelKind::text;
  std::vector<std::string> seen;
  friend bool operator==(const Item&, const Item&) = default;
};

// variant() gives the position of the matched name, 0 for "text" and 1 for "voice"; an unlisted
// name is reported with both choices.
void read_kind(const ValueReader& value, ChannelKind& out) { out = static_cast<ChannelKind>(value.variant({"text", "voice"})); }
ordered_json write_kind(const ChannelKind& kind) { return kind == ChannelKind::text ? "text" : "voice"; }

// A plain field has to be present, an optional one may be missing and is then empty, and
// Absent::or_default lets `pinned` stay false.
constexpr WireField<Tag> kTagFields[] = {field<&Tag::name>("name"), field<&Tag::weight>("weight"),
                                         field<&Tag::pinned>("pinned", Absent::or_default)};
constexpr WireRecord<Tag> kTag{"struct Tag", kTagFields, WireForms::object_or_array};

constexpr WireField<Origin> kOriginFields[] = {field<&Origin::id>("id"), field<&Origin::by>("by")};
constexpr WireRecord<Origin> kOrigin{"struct Origin", kOriginFields};

// The flattened origin comes first, so `id` and `by` lead the written object and the list of
// allowed keys. Neither `count` nor `seen` has a default, so a missing `seen` is an error, while
// missing `tags` give an empty list.
constexpr WireField<Item> kItemFields[] = {
    flatten<&Item::origin>(),
    field<&Item::count>("count"),
    field<&Item::note>("note"),
    field<&Item::tags>("tags", Absent::or_default),
    field<&Item::main>("main"),
    field_with<&Item::kind, &read_kind, &write_kind>("kind", Absent::or_default),
    field<&Item::seen>("seen"),
};
// Only the object form is read, and a key outside the table is an error. The refusal does not
// reach into nested records: an unknown key inside a tag is skipped.
constexpr WireRecord<Item> kItem{"struct Item", kItemFields, WireForms::object, UnknownKeys::refuse};

// A record whose one value may be absent.
struct Lookup {
  // No value and an explicit null both read as empty, but an empty array is refused.
  std::optional<std::string> found;
  friend bool operator==(const Lookup&, const Lookup&) = default;
};
constexpr WireField<Lookup> kLookupFields[] = {field<&Lookup::found>("found")};
constexpr WireRecord<Lookup> kLookup{"struct Lookup", kLookupFields, WireForms::object_or_array};

// A record of another service's export file: every value may be left out.
struct Shelf {
  // None of the fields is marked as optional to read; the foreign form in kShelf supplies that for
  // the whole record. It does not extend to the nested Tag, which still needs its name.
  std::string id;
  std::uint64_t count = 0;
  std::int64_t position = 0;
  std::optional<std::string> topic;
  bool open = false;
  std::vector<std::string> labels;
  std::optional<Tag> tag;
  friend bool operator==(const Shelf&, const Shelf&) = default;
};
constexpr WireField<Shelf> kShelfFields[] = {field<&Shelf::id>("id"),       field<&Shelf::count>("count"),
                                             field<&Shelf::position>("position"), field<&Shelf::topic>("topic"),
                                             field<&Shelf::open>("open"),   field<&Shelf::labels>("labels"),
                                             field<&Shelf::tag>("tag")};
constexpr WireRecord<Shelf> kShelf{"struct Shelf", kShelfFields, WireForms::foreign};

// A record whose writers leave one value out while it is unset.
struct Mark {
  std::string name;
  std::string region;
  friend bool operator==(const Mark&, const Mark&) = default;
};
// An empty `region` is omitted on writing, and its absence reads back as empty, so the round trip
// loses nothing.
constexpr WireField<Mark> kMarkFields[] = {field<&Mark::name>("name"),
                                           field_left_out_when_default<&Mark::region>("region")};
constexpr WireRecord<Mark> kMark{"struct Mark", kMarkFields, WireForms::object_or_array};

// These overloads tie each record type to its table. The tables are static constants, so the
// returned references stay valid for the whole run.
const WireRecord<Mark>& wire_record(std::type_identity<Mark>) { return kMark; }
const WireRecord<Tag>& wire_record(std::type_identity<Tag>) { return kTag; }
const WireRecord<Shelf>& wire_record(std::type_identity<Shelf>) { return kShelf; }
const WireRecord<Lookup>& wire_record(std::type_identity<Lookup>) { return kLookup; }
const WireRecord<Origin>& wire_record(std::type_identity<Origin>) { return kOrigin; }
const WireRecord<Item>& wire_record(std::type_identity<Item>) { return kItem; }

// Folds success and failure into one string, so a single table can list both.
std::string outcome_of(const std::expected<Item, JsonError>& read) { return read ? "ok" : read.error().text(); }

TEST(WireRecord, ReadsByTheDeclaredRules) {
  struct Case {
    std::string_view json;
    std::string_view outcome;  // "ok" or the error with its position
  };
  // Unknown and repeated keys are reported at the end of the key, a missing field at the closing
  // brace of its object, and an array that is too long at its closing bracket. An array that is
  // too short is reported just before it opens, which is why the empty tag gives column 38
  // although its bracket is at 39. A null is fine for the optional `note` and `main` but not for
  // `tags`, where only absence gives the default.
  const Case cases[] = {
      {R"({"id":"a","count":1,"seen":[]})", "ok"},
      {R"({"id":"a","count":1,"seen":[],"note":null,"main":null,"tags":[]})", "ok"},
      {R"({"id":"a","count":1})", "missing field `seen` at line 1 column 20"},
      {R"({"count":1,"seen":[]})", "missing field `id` at line 1 column 21"},
      {R"({"id":"a","count":1,"seen":[],"extra":0})", "unknown field `extra`, expected one of `id`, `by`, `count`, "
                                                      "`note`, `tags`, `main`, `kind`, `seen` at line 1 column 37"},
      {R"({"id":"a","count":1,"count":2,"seen":[]})", "duplicate field `count` at line 1 column 27"},
      {R"({"id":"a","by":"x","by":"y","count":1,"seen":[]})", "duplicate field `by` at line 1 column 23"},
      {R"({"id":"a","count":"1","seen":[]})", "invalid type: string \"1\", expected u32 at line 1 column 21"},
      {R"({"id":"a","count":-1,"seen":[]})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"id":"a","count":1,"seen":[],"tags":null})", "invalid type: null, expected a sequence at line 1 column 41"},
      {R"({"id":"a","count":1,"seen":[3]})", "invalid type: integer `3`, expected a string at line 1 column 29"},
      {R"({"id":"a","count":1,"seen":[],"kind":"video"})",
       "unknown variant `video`, expected `text` or `voice` at line 1 column 44"},
      {R"([{"id":"a"}])", "invalid type: sequence, expected struct Item at line 1 column 0"},
      {"null", "invalid type: null, expected struct Item at line 1 column 4"},
      // Nested records: object or array form, skipped unknown keys, defaults.
      {R"({"id":"a","count":1,"seen":[],"tags":[{"name":"t","zz":1},["u",2,true],["v"]]})", "ok"},
      {R"({"id":"a","count":1,"seen":[],"tags":[[]]})",
       "invalid length 0, expected struct Tag with 3 elements at line 1 column 38"},
      {R"({"id":"a","count":1,"seen":[],"tags":[["u",2,true,4]]})",
       "invalid length 4, expected fewer elements in array at line 1 column 52"},
      {R"({"id":"a","count":1,"seen":[],"main":["u",1.5]})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 45"},
      {R"({"id":"a","count":1,"seen":[],"main":"t"})", "invalid type: string \"t\", expected struct Tag at line 1 column 40"},
      // The first error in text order wins, whichever field is declared first.
      {R"({"seen":[1],"id":2,"count":1})", "invalid type: integer `1`, expected a string at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_of(read_wire_text<Item>(c.json)), c.outcome) << c.json;
}

TEST(WireRecord, ArrayFormFillsDefaultsAndNones) {
  // The first tag ends early, so weight stays empty and pinned false. The second uses keys out of
  // table order. The third spells out the same defaults as null and false.
  const auto tags = read_wire_text<std::vector<Tag>>(R"([["u"],{"name":"v","pinned":true,"weight":-3},["w",null,false]])");
  ASSERT_TRUE(tags) << tags.error().text();
  EXPECT_EQ(*tags, (std::vector<Tag>{{"u", std::nullopt, false}, {"v", -3, true}, {"w", std::nullopt, false}}));
}

// No writer leaves every value of a record out, so an empty array is no record, even of one
// whose values may all be absent: it would read as "nothing found" from a value that says
// nothing.
TEST(WireRecord, AnEmptyArrayIsNoRecord) {
  EXPECT_EQ(read_wire_text<Lookup>("{}"), Lookup{});
  // One null is enough to make a record: the array then states that the value is absent.
  EXPECT_EQ(read_wire_text<Lookup>("[null]"), Lookup{});
  EXPECT_EQ(read_wire_text<Lookup>(R"(["x"])"), Lookup{"x"});
  auto empty = read_wire_text<Lookup>("[]");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "invalid length 0, expected struct Lookup with 1 elements at line 1 column 0");
  auto nested = read_wire_text<std::vector<Lookup>>(R"([{"found":"a"},[]])");
  ASSERT_FALSE(nested);
  // The position is that of the inner array, just before its bracket at column 16.
  EXPECT_EQ(nested.error().text(), "invalid length 0, expected struct Lookup with 1 elements at line 1 column 15");
}

// One rule for every record read from another service's files: an object or an array of its
// values in field order, where an absent key or an early end leaves the default, other keys
// are skipped with their values, and types, repeats and extra values still fail.
TEST(WireRecord, ForeignRecordsReadInEitherFormWithDefaults) {
  struct Case {
    std::string_view json;
    // Set when the text should be read, and empty when `error` holds the expected message. The
    // loop at the end branches on this.
    std::optional<Shelf> read;   // the record read, or
    std::string_view error = {};  // the error with its position
  };
  const Shelf defaults{};
  // Shelf accepts "[]", unlike Lookup, because a foreign record may leave out all of its values.
  // There are seven fields, so eight values fail with the count found. Null passes for `topic` and
  // `tag`, which are optional, and fails for the other fields.
  const Case cases[] = {
      {"{}", defaults},
      {"[]", defaults},
      {R"(["s1"])", Shelf{.id = "s1"}},
      {R"(["s1",4,-2])", Shelf{.id = "s1", .count = 4, .position = -2}},
      {R"(["s1",4,-2,null,true,["a"],["t",1]])",
       Shelf{.id = "s1", .count = 4, .position = -2, .open = true, .labels = {"a"}, .tag = Tag{"t", 1, false}}},
      {R"({"tag":{},"labels":[],"topic":"x"})", std::nullopt, "missing field `name` at line 1 column 9"},
      {R"({"id":"s1","skipped":{"deep":[1,{"a":null}]},"open":true,"tag":null})", Shelf{.id = "s1", .open = true}},
      {R"(["s1",4,-2,null,true,["a"],null,"one too many"])", std::nullopt,
       "invalid length 8, expected fewer elements in array at line 1 column 47"},
      {R"({"id":"a","count":1,"id":"b"})", std::nullopt, "duplicate field `id` at line 1 column 24"},
      {R"({"id":null})", std::nullopt, "invalid type: null, expected a string at line 1 column 10"},
      {R"(["s1",null])", std::nullopt, "invalid type: null, expected u64 at line 1 column 10"},
      {R"({"labels":null})", std::nullopt, "invalid type: null, expected a sequence at line 1 column 14"},
      {"null", std::nullopt, "invalid type: null, expected struct Shelf at line 1 column 4"},
      {R"("s1")", std::nullopt, "invalid type: string \"s1\", expected struct Shelf at line 1 column 4"},
      {R"({"count":-1})", std::nullopt, "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"({"position":"2"})", std::nullopt, "invalid type: string \"2\", expected i64 at line 1 column 15"},
      {R"({"open":1})", std::nullopt, "invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {R"({"labels":{}})", std::nullopt, "invalid type: map, expected a sequence at line 1 column 10"},
  };
  // A skipped value is still read whole, so the depth limit holds for it too.
  const std::string deep = R"({"skipped":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // Two hundred nested arrays stand under a key that no field claims. Only the start of the
  // message is compared, so the position is left open.
  const auto too_deep = read_wire_text<Shelf>(deep);
  ASSERT_FALSE(too_deep);
  EXPECT_TRUE(too_deep.error().text().starts_with("recursion limit exceeded")) << too_deep.error().text();
  for (const auto& c : cases) {
    const auto read = read_wire_text<Shelf>(c.json);
    // Stopping at a wrong outcome matters here, since reading the value or the error of a result
    // that holds the other one is not allowed.
    if (c.read) {
      ASSERT_TRUE(read) << c.json << ": " << read.error().text();
      EXPECT_EQ(*read, *c.read) << c.json;
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error().text(), c.error) << c.json;
    }
  }
}

TEST(WireRecord, WritesDeclaredKeyOrderAndReadsItBack) {
  // Sets a mix of present and empty optionals. Each empty one is written as null and `pinned` is
  // written even when false, so the reader gets every key back.
  const Item item{.origin = {.id = "i1", .by = std::nullopt},
                  .count = 7,
                  .note = "n",
                  .tags = {{"a", 1, true}, {"b", std::nullopt, false}},
                  .main = std::nullopt,
                  .kind = ChannelKind::voice,
                  .seen = {"x", "y"}};
  const auto text = to_json_text(to_wire_json(item));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"id":"i1","by":null,"count":7,"note":"n","tags":[{"name":"a","weight":1,"pinned":true},)"
            R"({"name":"b","weight":null,"pinned":false}],"main":null,"kind":"voice","seen":["x","y"]})");
  const auto back = read_wire_text<Item>(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, item);
}

TEST(WireRecord, AValueLeftOutWhenDefaultIsWrittenOnlyWhenSet) {
  struct Case {
    Mark mark;
    std::string text;
  };
  // The same record goes through both writers, one by way of a JSON value and one straight to
  // text, and both have to give the same bytes.
  for (const auto& c : {Case{{"m", ""}, R"({"name":"m"})"}, Case{{"m", "eu"}, R"({"name":"m","region":"eu"})"}}) {
    const auto text = to_json_text(to_wire_json(c.mark));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
    // The record's straight-to-text writer leaves the value out by the same rule.
    const auto straight = to_wire_text(c.mark);
    ASSERT_TRUE(straight);
    EXPECT_EQ(*straight, c.text);
    const auto back = read_wire_text<Mark>(*text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.mark);
  }
  // Leaving the key out is the only way to say "unset"; a null is not accepted in its place.
  EXPECT_FALSE(read_wire_text<Mark>(R"({"name":"m","region":null})"));
}

TEST(WireRecord, ReadingWithDefaultsFillsWhatIsLeftOutAndStillChecksTypes) {
  // The item lacks `id` and `seen`, and its tag lacks `name`. The strict reader names `name`
  // because the tag closes at column 31, before the item does at 33.
  const char* partial = R"({"count":3,"tags":[{"weight":2}]})";
  EXPECT_EQ(read_wire_text<Item>(partial).error().text(), "missing field `name` at line 1 column 31");
  // The leniency reaches nested records as well: the tag gets an empty name and keeps its weight
  // of 2.
  const auto read = read_wire_text_with_defaults<Item>(partial);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, (Item{.origin = {}, .count = 3, .note = std::nullopt, .tags = {{"", 2, false}}, .main = std::nullopt,
                         .kind = ChannelKind::text, .seen = {}}));
  const auto wrong = read_wire_text_with_defaults<Item>(R"({"count":"3"})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "invalid type: string \"3\", expected u32 at line 1 column 12");
  // Filling in defaults does not relax the refusal of unknown keys.
  EXPECT_FALSE(read_wire_text_with_defaults<Item>(R"({"count":3,"extra":1})"));
}

TEST(WireRecord, AllowedKeysIncludeFlattenedOnes) {
  // The keys of Origin stand where the flattened field is declared, with no entry for `origin`
  // itself.
  EXPECT_EQ(wire_keys<Item>(),
            (std::vector<std::string_view>{"id", "by", "count", "note", "tags", "main", "kind", "seen"}));
  EXPECT_EQ(wire_keys<Tag>(), (std::vector<std::string_view>{"name", "weight", "pinned"}));
}

TEST(WireRecord, ReadsFromAValueWithoutText) {
  // Without source text the error has no position, so text() gives the message alone.
  const JsonDoc doc = json_doc_from_value(ordered_json{{"name", 5}});
  const auto tag = read_wire<Tag>(doc.root());
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.error().text(), "invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace venlox::api
