// A declared record written straight to text gives the bytes its value tree gives when written,
// for every kind of member, and refuses a text that is not UTF-8 with the same error.
#include <gtest/gtest.h>

#include <limits>

#include "venlox/api/wire_record.hpp"

namespace venlox::api {
namespace {

enum class Shade : std::uint8_t { dark, light };
// Must follow the ordinals of Shade: dark is 0, light is 1.
constexpr std::string_view kShadeNames[] = {"dark", "light"};
std::span<const std::string_view> wire_kind_names(std::type_identity<Shade>) { return kShadeNames; }

struct Owner {
  std::string id;
  std::optional<std::string> by;
  friend bool operator==(const Owner&, const Owner&) = default;
};

struct Leaf {
  std::string name;
  std::optional<std::int64_t> weight;
  friend bool operator==(const Leaf&, const Leaf&) = default;
};

struct Sample {
  Owner owner;  // flattened: its keys stand in the sample's own object
  std::int32_t offset = 0;
  std::uint8_t small = 0;
  std::uint64_t big = 0;
  double ratio = 0;
  bool open = false;
  std::string text;
  std::optional<std::string> note;
  std::vector<Leaf> leaves;
  std::optional<Leaf> main;
  Shade shade = Shade::dark;
  std::set<Shade> shades;
  std::set<std::string> hosts;
  // Holds JSON null when default-constructed, which is what the Sample{} case writes here.
  ordered_json extra;
  std::vector<std::vector<std::int64_t>> grid;
  std::string custom;  // written by a codec of its own
  friend bool operator==(const Sample&, const Sample&) = default;
};

void read_custom(const ValueReader& value, std::string& out) { out = value.get<std::string>(); }
// Gives an array of the text and its byte count, so "c" is written as ["c",1] and not as a plain
// string.
ordered_json write_custom(const std::string& in) { return ordered_json::array({in, in.size()}); }

constexpr WireField<Owner> kOwnerFields[] = {field<&Owner::id>("id"), field<&Owner::by>("by")};
constexpr WireRecord<Owner> kOwner{"struct Owner", kOwnerFields};
constexpr WireField<Leaf> kLeafFields[] = {field<&Leaf::name>("name"), field<&Leaf::weight>("weight")};
// The array form matters for reading only: a Leaf is written as an object, as the literal check on
// {"x", 3} shows.
constexpr WireRecord<Leaf> kLeaf{"struct Leaf", kLeafFields, WireForms::object_or_array};
// flatten takes no key, because the owner's `id` and `by` are written among the sample's own keys.
// field_with names the reading and the writing function as template arguments, in that order.
constexpr WireField<Sample> kSampleFields[] = {
    flatten<&Sample::owner>(),          field<&Sample::offset>("offset"), field<&Sample::small>("small"),
    field<&Sample::big>("big"),         field<&Sample::ratio>("ratio"),   field<&Sample::open>("open"),
    field<&Sample::text>("text"),       field<&Sample::note>("note"),     field<&Sample::leaves>("leaves"),
    field<&Sample::main>("main"),       field<&Sample::shade>("shade"),   field<&Sample::shades>("shades"),
    field<&Sample::hosts>("hosts"),     field<&Sample::extra>("extra"),   field<&Sample::grid>("grid"),
    field_with<&Sample::custom, &read_custom, &write_custom>("custom"),
};
constexpr WireRecord<Sample> kSample{"struct Sample", kSampleFields};
const WireRecord<Owner>& wire_record(std::type_identity<Owner>) { return kOwner; }
const WireRecord<Leaf>& wire_record(std::type_identity<Leaf>) { return kLeaf; }
const WireRecord<Sample>& wire_record(std::type_identity<Sample>) { return kSample; }

// Folds a result into one string, so a single comparison covers equal texts and equal errors. A
// record's text begins with a brace, so the prefix cannot be mistaken for one.
std::string outcome(const std::expected<std::string, JsonError>& text) {
  return text ? *text : "error: " + text.error().text();
}

TEST(WireText, WritesWhatTheValueTreeWrites) {
  // The length given for `text` is needed: without it the string would stop at the NUL in its
  // middle. The 50 takes in the literal's own terminator, so the text ends in a NUL too, and an
  // edit to the literal has to adjust the count. `extra` becomes the object
  // {"z":1,"a":[true,null,2.5]} with z still first, since ordered_json keeps insertion order,
  // while the sets sort their entries.
  const Sample full{.owner = {.id = "o1", .by = "u\"2\\"},
                    .offset = -7,
                    .small = 255,
                    .big = std::numeric_limits<std::uint64_t>::max(),
                    .ratio = 0.1,
                    .open = true,
                    .text = std::string("tab\there, nul \0, \xc3\xa9 and a long plain run of ascii", 50),
                    .note = "n",
                    .leaves = {{"a", 1}, {"b", std::nullopt}},
                    .main = Leaf{"m", std::numeric_limits<std::int64_t>::min()},
                    .shade = Shade::light,
                    .shades = {Shade::light, Shade::dark},
                    .hosts = {"b", "a"},
                    .extra = ordered_json{{"z", 1}, {"a", {true, nullptr, 2.5}}},
                    .grid = {{1, 2}, {}, {-3}},
                    .custom = "c"};
  // JSON has no spelling for infinity, so this checks that both writers put the same thing in its
  // place.
  Sample infinite = full;
  infinite.ratio = std::numeric_limits<double>::infinity();
  const Sample cases[] = {Sample{}, full, infinite};
  for (const Sample& sample : cases) {
    const std::string from_tree = outcome(to_json_text(to_wire_json(sample)));
    EXPECT_EQ(outcome(to_wire_text(sample)), from_tree);
    // Without this check two equal errors would pass the comparison above. It also requires the
    // infinite ratio to be written and not refused.
    ASSERT_EQ(from_tree.rfind("error", 0), std::string::npos) << from_tree;
  }
  // Literal texts pin the bytes themselves, where the loop only shows that the two writers agree.
  // They also cover a small record and an empty list as the outermost value.
  EXPECT_EQ(*to_wire_text(Leaf{"x", 3}), R"({"name":"x","weight":3})");
  EXPECT_EQ(*to_wire_text(std::vector<Leaf>{}), "[]");
}

// Ill-formed UTF-8 anywhere (a flattened member, a list's record, a set, a free value, a
// codec's value) is refused with the error, and the offset, the tree's writer gives.
TEST(WireText, RefusesWhatTheValueTreeRefuses) {
  // The byte 0xC0 cannot occur in UTF-8. It follows `o`, `k` and a space, so its offset is 3,
  // counted from 0 within this string and not within the output; hence the same error text for all
  // five cases.
  const std::string bad = "ok \xc0 no";
  // Each sample has one bad member and defaults elsewhere, so the error can come from that member
  // alone.
  std::vector<Sample> cases(5);
  cases[0].owner.by = bad;
  // The sound first leaf means the refusal comes after part of the list has already been handled.
  cases[1].leaves = {{"fine", 1}, {bad, 2}};
  cases[2].hosts = {"a", bad};
  cases[3].extra = ordered_json{{"k", bad}};
  cases[4].custom = bad;
  for (const Sample& sample : cases) {
    const std::string from_tree = outcome(to_json_text(to_wire_json(sample)));
    // Pins the tree writer's error first, so the next comparison cannot pass on two equal
    // successes.
    EXPECT_EQ(from_tree, "error: string is not valid UTF-8 (byte 3)");
    EXPECT_EQ(outcome(to_wire_text(sample)), from_tree);
  }
}

}  // namespace
}  // namespace venlox::api
