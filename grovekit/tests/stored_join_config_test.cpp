/*
 * Pins down the JSON text in which a join configuration is stored: the exact words written, the
 * values they read back to, and the exact message for each malformed input. Text goes through a
 * reader, the result is boiled down to "ok" or the error's message, and tables of cases compare
 * that string. The later tests step below the configuration to the nesting limit and to the number
 * and byte readers, and end with the store capacity that a deletion policy yields. Only constant
 * text fragments are shared, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "grovekit/stored_join_config.hpp"

using namespace grovekit;

namespace {

// Both fragments are whole JSON objects, because the cases use them as member values and also as
// bare array elements.
const std::string kWire = R"({"outgoing":"AlwaysCiphertext","incoming":"Mixed"})";
const std::string kRatchet = R"({"out_of_order_tolerance":5,"maximum_forward_distance":100})";

// A join configuration whose policy member is given as `policy` (key and value).
std::string config_with(const std::string& policy) {
  // The policy goes in unescaped and brings no comma of its own. Cases further down cut this text
  // at `,"padding` and replace the digits `100`, so the wire policy must stay directly before the
  // padding, and no earlier member may contain 100.
  return R"({"wire_format_policy":)" + kWire + R"(,"padding_size":0,)" + policy +
         R"(,"number_of_resumption_psks":0,"use_ratchet_tree_extension":false,"sender_ratchet_configuration":)" +
         kRatchet + "}";
}

// Folding success into the word "ok" lets one table list accepted and refused inputs side by side.
std::string config_error_of(const JsonResult<MlsGroupJoinConfig>& r) { return r ? std::string("ok") : r.error().message; }

}  // namespace

TEST(MlsGroupJoinConfig, WritesTheStoredShapeAndReadsItBack) {
  MlsGroupJoinConfig c;
  c.wire_format_policy = {OutgoingWireFormatPolicy::AlwaysPlaintext, IncomingWireFormatPolicy::Mixed};
  c.padding_size = 16;
  c.past_epoch_deletion_policy = PastEpochDeletionPolicy::max(5);
  c.number_of_resumption_psks = 3;
  c.use_ratchet_tree_extension = true;
  c.sender_ratchet_configuration = {7, 200};
  const std::string text = write_join_config_json(c);
  // The whole text is compared before the round trip, since a member renamed in both writer and
  // reader would still read back equal.
  EXPECT_EQ(text,
            R"({"wire_format_policy":{"outgoing":"AlwaysPlaintext","incoming":"Mixed"},"padding_size":16,)"
            R"("past_epoch_deletion_policy":5,"number_of_resumption_psks":3,"use_ratchet_tree_extension":true,)"
            R"("sender_ratchet_configuration":{"out_of_order_tolerance":7,"maximum_forward_distance":200}})");
  auto back = read_join_config_json(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, c);

  // Keeping everything has no name in the written form: it is the largest 64-bit number, 2^64 - 1,
  // in the place where a bounded policy has its count. Reading must turn that one number back into
  // all() instead of a bounded policy.
  c.past_epoch_deletion_policy = PastEpochDeletionPolicy::all();
  const std::string keep_all = write_join_config_json(c);
  EXPECT_NE(keep_all.find(R"("past_epoch_deletion_policy":18446744073709551615)"), std::string::npos);
  EXPECT_EQ(*read_join_config_json(keep_all), c);
}

// A policy may be a bare count or a named form, and when neither fits, the reader gives one
// message that doesn't say why. So -1, 1.5, a MaxEpochs without its count and an unknown name all
// end in the same words.
TEST(MlsGroupJoinConfig, PastEpochPolicyTrialsAndTheirSingleError) {
  const std::string untagged = "data did not match any variant of untagged enum Format";
  const struct {
    std::string value;
    // An empty value here means that the text must be refused with the single untagged message.
    std::optional<PastEpochDeletionPolicy> expected;
  } cases[] = {
      {"0", PastEpochDeletionPolicy::max(0)},
      {"18446744073709551615", PastEpochDeletionPolicy::all()},
      {"\"KeepAll\"", PastEpochDeletionPolicy::all()},
      {"{\"KeepAll\":null}", PastEpochDeletionPolicy::all()},
      {"{\"MaxEpochs\":3}", PastEpochDeletionPolicy::max(3)},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"\"MaxEpochs\"", std::nullopt},
      {"\"Forever\"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The value is spliced in as raw JSON, which is why the names in the table bring their own
    // quotes.
    auto r = read_join_config_json(config_with(R"("past_epoch_deletion_policy":)" + c.value));
    if (c.expected) {
      ASSERT_TRUE(r) << c.value << ": " << r.error().message;
      EXPECT_EQ(r->past_epoch_deletion_policy, *c.expected) << c.value;
    } else {
      EXPECT_EQ(config_error_of(r), untagged) << c.value;
    }
  }
}

TEST(MlsGroupJoinConfig, ReaderMessagesForMalformedConfigurations) {
  const std::string full = config_with(R"("past_epoch_deletion_policy":5)");
  // `full.substr(1)` drops the opening brace so that another member can be put in front. The older
  // key `max_past_epochs` fills the same field, so having both counts as a duplicate, reported
  // under the name that is written. With two members absent, padding_size and
  // use_ratchet_tree_extension, the message names the one that comes first in written order. An
  // array must hold the six values in that order: five give a length error, a seventh gives
  // "trailing characters". 4294967296 is 2^32, one past the largest u32.
  const std::pair<std::string, std::string> cases[] = {
      {config_with(R"("max_past_epochs":2)"), "ok"},
      {R"({"max_past_epochs":2,)" + full.substr(1), "duplicate field `past_epoch_deletion_policy`"},
      {R"({"wire_format_policy":)" + kWire + R"(,"padding_size":0,"past_epoch_deletion_policy":1,)"
       R"("number_of_resumption_psks":0,"use_ratchet_tree_extension":false})",
       "missing field `sender_ratchet_configuration`"},
      {R"({"wire_format_policy":)" + kWire + R"(,"past_epoch_deletion_policy":1,"number_of_resumption_psks":0,)"
       R"("sender_ratchet_configuration":)" + kRatchet + "}",
       "missing field `padding_size`"},
      {R"({"extra":[1,{"x":2}],)" + full.substr(1), "ok"},
      {"[" + kWire + ",0,5,0,false," + kRatchet + "]", "ok"},
      {"[" + kWire + ",0,5,0,false]", "invalid length 5, expected struct MlsGroupJoinConfig with 6 elements"},
      {"[" + kWire + ",0,5,0,false," + kRatchet + ",1]", "trailing characters"},
      {full + " x", "trailing characters"},
      {full + " \n", "ok"},
      {R"({"wire_format_policy":{"outgoing":"Mixed","incoming":"Mixed"})" + full.substr(full.find(",\"padding")),
       "unknown variant `Mixed`, expected `AlwaysCiphertext` or `AlwaysPlaintext`"},
      {R"({"wire_format_policy":{"outgoing":"AlwaysCiphertext","incoming":{"Mixed":null}})" +
           full.substr(full.find(",\"padding")),
       "ok"},
      {std::string(full).replace(full.find("100"), 3, "4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {std::string(full).replace(full.find("\"padding_size\":0"), 16, "\"padding_size\":-3"),
       "invalid value: integer `-3`, expected usize"},
      {"\"config\"", "invalid type: string \"config\", expected struct MlsGroupJoinConfig"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(config_error_of(read_join_config_json(text)), expected) << text;
}

TEST(MlsGroupJoinConfig, InMemoryValueRewriteKeepsTheShape) {
  MlsGroupJoinConfig c;
  c.past_epoch_deletion_policy = PastEpochDeletionPolicy::all();
  // This path works on a parsed value, not on text: one member is swapped and the rest, including
  // the keep-all number, must survive the reading.
  nlohmann::json value = join_config_to_json_value(c);
  EXPECT_EQ(value["past_epoch_deletion_policy"], 18446744073709551615ULL);
  value["sender_ratchet_configuration"] = {{"out_of_order_tolerance", 9}, {"maximum_forward_distance", 12}};
  auto back = join_config_from_json_value(value);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->sender_ratchet_configuration.out_of_order_tolerance, 9u);
  EXPECT_EQ(back->past_epoch_deletion_policy, PastEpochDeletionPolicy::all());

  // Value readers have their own words for some faults: an element too many is an invalid length
  // here, where the text reader says "trailing characters". The nested braces build objects,
  // because nlohmann::json takes a list of pairs that start with a string as an object; the array
  // needs its explicit call.
  const std::pair<nlohmann::json, std::string> cases[] = {
      {nlohmann::json::array({"AlwaysCiphertext", "Mixed", 3}), "invalid length 3, expected fewer elements in array"},
      {nlohmann::json{{"outgoing", 1}, {"incoming", "Mixed"}}, "invalid type: integer `1`, expected string or map"},
      {nlohmann::json{{"outgoing", nlohmann::json::object()}, {"incoming", "Mixed"}},
       "invalid value: map, expected map with a single key"},
  };
  for (const auto& [v, expected] : cases) {
    auto r = wire_format_policy_from_json_value(v);
    EXPECT_EQ(r ? std::string("ok") : r.error().message, expected) << v.dump();
  }
  EXPECT_EQ(past_epoch_deletion_policy_from_json_value(nlohmann::json(4))->max_epochs, 4u);
  // The array form goes by position, tolerance first, so the 2 lands in the forward distance.
  EXPECT_EQ(sender_ratchet_configuration_from_json_value(nlohmann::json::array({1, 2}))->maximum_forward_distance, 2u);
}

// The outer object counts as a level too. With 127 brackets the depth is 128 and is refused; with
// 126 it is 127 and passes. The second text then fails only for its missing field, which shows
// that the unknown member was skipped to its end.
TEST(StoredConventions, NestingBeyondTheLimitIsARecursionError) {
  std::string deep = "{\"extra\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(config_error_of(read_join_config_json(deep)), "recursion limit exceeded");
  std::string shallow = "{\"extra\":" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_EQ(config_error_of(read_join_config_json(shallow)), "missing field `wire_format_policy`");
}

TEST(StoredConventions, ScalarAndByteStringReaders) {
  auto bytes = [](std::string_view text) {
    auto r = read_whole<Bytes>(text, read_byte_string);
    return r ? std::string("ok ") + std::to_string(r->size()) : r.error().message;
  };
  // Whitespace around the list is fine, but anything else after it is an error. A number with a
  // point or an exponent is a floating point even when its value is whole, so 1e2 is refused as
  // 100.0.
  const std::pair<std::string, std::string> byte_cases[] = {
      {"[]", "ok 0"},
      {" [0, 255]\n", "ok 2"},
      {"[256]", "invalid value: integer `256`, expected u8"},
      {"[-1]", "invalid value: integer `-1`, expected u8"},
      {"[1.0]", "invalid type: floating point `1.0`, expected u8"},
      {"[1e2]", "invalid type: floating point `100.0`, expected u8"},
      {"[1,]", "trailing comma"},
      {"[1 2]", "expected `,` or `]`"},
      {"[01]", "invalid number"},
      {"{\"vec\":[]}", "invalid type: map, expected a sequence"},
      {"\"ab\"", "invalid type: string \"ab\", expected a sequence"},
      {"[1", "EOF while parsing a list"},
      {"[1] [", "trailing characters"},
  };
  for (const auto& [text, expected] : byte_cases) EXPECT_EQ(bytes(text), expected) << text;

  // The readers return different integer widths; widening to 64 bits lets one helper print them
  // all, while the range check stays with the reader passed in.
  auto number = [](std::string_view text, auto read) {
    auto r = read_whole<std::uint64_t>(text, [&](JsonIn& in) -> JsonResult<std::uint64_t> {
      GK_TRY(v, read(in));
      return static_cast<std::uint64_t>(v);
    });
    return r ? std::to_string(*r) : r.error().message;
  };
  EXPECT_EQ(number("65535", read_u16), "65535");
  EXPECT_EQ(number("65536", read_u16), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(number("18446744073709551615", read_u64), "18446744073709551615");
  EXPECT_EQ(number("true", read_u32), "invalid type: boolean `true`, expected u32");
  EXPECT_EQ(number("null", read_u32), "invalid type: null, expected u32");
  EXPECT_EQ(number("-0", read_u32), "0");

  // The unknown member holds nested values and an escaped quote, so skipping it has to follow
  // string escapes to find where it ends.
  auto vl = read_whole<Bytes>(R"({"vec":[1,2,3],"other":{"a":[null,true,"x\"y"]}})", read_vl_bytes);
  ASSERT_TRUE(vl) << vl.error().message;
  EXPECT_EQ(*vl, (Bytes{1, 2, 3}));
  // The outer brackets stand for the one-member object and the inner ones for its `vec` list.
  EXPECT_EQ(read_whole<Bytes>("[[7]]", read_vl_bytes).value(), (Bytes{7}));
  EXPECT_EQ(read_whole<Bytes>(R"({"vec":[],"vec":[]})", read_vl_bytes).error().message, "duplicate field `vec`");
}

TEST(StoredJoinConfig, PastEpochStoreCapacityOfEachPolicy) {
  // This is 2^63 - 1. Larger counts are capped to it: a policy of 2^63 epochs gives the same
  // capacity as keeping all, while 0 and 5 pass through unchanged.
  constexpr std::uint64_t kLargest = 9223372036854775807ULL;
  const std::pair<PastEpochDeletionPolicy, std::uint64_t> cases[] = {
      {PastEpochDeletionPolicy::max(0), 0},
      {PastEpochDeletionPolicy::max(5), 5},
      {PastEpochDeletionPolicy::max(kLargest + 1), kLargest},
      {PastEpochDeletionPolicy::all(), kLargest},
  };
  for (const auto& [policy, capacity] : cases) EXPECT_EQ(max_past_epochs(policy), capacity);
}
