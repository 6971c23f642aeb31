// Declared records holding kinds and ordered sets: how they read, how they are refused, and
// the expectation lists of unknown keys and names.
#include <gtest/gtest.h>

#include "venlox/api/wire_record.hpp"

namespace venlox::api {
namespace {

// Declared out of alphabetical order on purpose: sets of kinds follow the ordinal.
enum class Step : std::uint8_t { zeta, alpha, mid };
// The wording of an expectation list depends on how many names there are: `only` for one, `on` or
// `off` for two, and "one of" before longer lists such as the three of Step.
enum class Pair : std::uint8_t { on, off };
enum class Single : std::uint8_t { only };

// Each name stands at its enumerator's ordinal, so a table must be reordered together with its
// enum: Step::zeta is 0 and takes entry 0. Refusals list the names in this order too.
constexpr std::string_view kStepNames[] = {"zeta", "alpha", "mid"};
constexpr std::string_view kPairNames[] = {"on", "off"};
constexpr std::string_view kSingleNames[] = {"only"};
// The tag argument carries no data. Its type alone picks the overload, so a new kind needs a table
// and an overload of its own.
std::span<const std::string_view> wire_kind_names(std::type_identity<Step>) { return kStepNames; }
std::span<const std::string_view> wire_kind_names(std::type_identity<Pair>) { return kPairNames; }
std::span<const std::string_view> wire_kind_names(std::type_identity<Single>) { return kSingleNames; }

struct Quota {
  std::uint64_t bytes = 0;
  friend bool operator==(const Quota&, const Quota&) = default;
};

struct Plan {
  std::set<Step> steps;
  std::set<std::string> hosts;
  Pair pair = Pair::on;
  // Has no Absent::or_default in kPlanFields and can still be left out: a missing key and a
  // written null both read as an empty optional.
  std::optional<Single> single;
  Quota quota;
  std::uint32_t days = 0;
  friend bool operator==(const Plan&, const Plan&) = default;
};

constexpr WireField<Quota> kQuotaFields[] = {field<&Quota::bytes>("bytes", Absent::or_default)};
// UnknownKeys::refuse turns a stray key such as `kib` into an error, and object_or_array lets [5]
// stand for {"bytes":5}.
constexpr WireRecord<Quota> kQuota{"struct Quota", kQuotaFields, WireForms::object_or_array, UnknownKeys::refuse};
// This order is also the order of the written keys and of the names listed when an unknown key is
// refused, so moving a field changes expected texts in both tests.
constexpr WireField<Plan> kPlanFields[] = {
    field<&Plan::steps>("steps", Absent::or_default), field<&Plan::hosts>("hosts", Absent::or_default),
    field<&Plan::pair>("pair", Absent::or_default),   field<&Plan::single>("single"),
    field<&Plan::quota>("quota", Absent::or_default), field<&Plan::days>("days", Absent::or_default),
};
constexpr WireRecord<Plan> kPlan{"struct Plan", kPlanFields, WireForms::object_or_array, UnknownKeys::refuse};
const WireRecord<Quota>& wire_record(std::type_identity<Quota>) { return kQuota; }
const WireRecord<Plan>& wire_record(std::type_identity<Plan>) { return kPlan; }

TEST(WireSetsKinds, SetsMergeRepeatsAndKeepTheirOwnOrder) {
  // A kind reads from its bare name or from an object with that name as its one key and null as
  // the value, so {"alpha":null} is Step::alpha.
  const auto plan = read_wire_text<Plan>(
      R"({"steps":["mid","zeta",{"alpha":null},"mid"],"hosts":["beta","alpha","beta","Zed","alphabet"],"pair":"off"})");
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(std::vector<Step>(plan->steps.begin(), plan->steps.end()),
            (std::vector<Step>{Step::zeta, Step::alpha, Step::mid}));
  // Byte order: capitals before lower case, a prefix before the longer text.
  EXPECT_EQ(std::vector<std::string>(plan->hosts.begin(), plan->hosts.end()),
            (std::vector<std::string>{"Zed", "alpha", "alphabet", "beta"}));
  EXPECT_EQ(plan->pair, Pair::off);
  EXPECT_FALSE(plan->single);

  // Keys missing from the input are written all the same: the empty optional becomes null, and the
  // quota and days appear with their default 0.
  const auto text = to_json_text(to_wire_json(*plan));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"steps":["zeta","alpha","mid"],"hosts":["Zed","alpha","alphabet","beta"],"pair":"off",)"
                   R"("single":null,"quota":{"bytes":0},"days":0})");
  // A failed read compares unequal to the plan, so this line covers both the reading and the
  // values.
  EXPECT_EQ(read_wire_text<Plan>(*text), *plan);
}

TEST(WireSetsKinds, RefusalsNameWhatWasExpected) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // Columns count from 1 and give the last character of the token where reading stopped: in
  // {"steps":["omega"]} the string fills columns 11 to 17. A number's spelling settles its type
  // before its range is looked at: 1.0 and 1e3 are floating point though whole, and
  // 18446744073709551616, one above the u64 maximum, becomes floating point and so an invalid
  // type. 4294967296 is still an integer, so for a u32 it is an invalid value.
  const Case cases[] = {
      {R"({"steps":["omega"]})", "unknown variant `omega`, expected one of `zeta`, `alpha`, `mid` at line 1 column 17"},
      {R"({"pair":"maybe"})", "unknown variant `maybe`, expected `on` or `off` at line 1 column 15"},
      {R"({"single":"many"})", "unknown variant `many`, expected `only` at line 1 column 16"},
      {R"({"steps":[{"mid":1}]})", "invalid type: integer `1`, expected unit at line 1 column 18"},
      {R"({"steps":[{"mid":null,"zeta":null}]})", "expected value at line 1 column 21"},
      {R"({"steps":[7]})", "expected value at line 1 column 11"},
      {R"({"steps":"mid"})", "invalid type: string \"mid\", expected a sequence at line 1 column 14"},
      {R"({"hosts":[1]})", "invalid type: integer `1`, expected a string at line 1 column 11"},
      {R"({"quota":{"bytes":1,"kib":2}})", "unknown field `kib`, expected `bytes` at line 1 column 25"},
      {R"({"quota":{"bytes":1.0}})", "invalid type: floating point `1.0`, expected u64 at line 1 column 21"},
      {R"({"quota":{"bytes":1e3}})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 21"},
      {R"({"quota":{"bytes":18446744073709551616}})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 38"},
      {R"({"quota":{"bytes":-1}})", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {R"({"days":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
      {R"({"days":60.0})", "invalid type: floating point `60.0`, expected u32 at line 1 column 12"},
      {R"({"weeks":1})", "unknown field `weeks`, expected one of `steps`, `hosts`, `pair`, `single`, `quota`, `days` "
                         "at line 1 column 8"},
  };
  for (const auto& c : cases) {
    const auto plan = read_wire_text<Plan>(c.json);
    // This has to end the test on an accepted text, because error() may be called only when there
    // is no value.
    ASSERT_FALSE(plan) << c.json;
    EXPECT_EQ(plan.error().text(), c.error) << c.json;
  }
  // The edges of the ranges are values, not refusals.
  const auto edges = read_wire_text<Plan>(R"({"days":4294967295,"quota":[18446744073709551615]})");
  ASSERT_TRUE(edges) << edges.error().text();
  EXPECT_EQ(edges->days, 4294967295u);
  EXPECT_EQ(edges->quota.bytes, 18446744073709551615u);
}

}  // namespace
}  // namespace venlox::api
