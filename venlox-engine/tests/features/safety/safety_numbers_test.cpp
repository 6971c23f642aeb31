// Safety numbers: each party's 30 digits, the 60 both sides see, and the key payload.
#include <gtest/gtest.h>

#include "venlox/engine/safety/safety_numbers.hpp"

namespace {

using namespace venlox::engine::safety;

venlox::crypto::Bytes text_key(std::string_view text) { return venlox::crypto::Bytes(text.begin(), text.end()); }

TEST(safety_numbers, WorkedExampleInEitherOrder) {
  const std::string abc = safety_number_digits(text_key("abc"), "abc");
  const std::string xyz = safety_number_digits(text_key("xyz"), "xyz");
  EXPECT_EQ(abc, "053428149240033198850693107747") << "a first chunk below 10000 keeps its leading zero";
  EXPECT_EQ(xyz, "367953318831086643434610514863");
  const std::string both = "05342 81492 40033 19885 06931 07747 36795 33188 31086 64343 46105 14863";
  EXPECT_EQ(combine_safety_number(abc, xyz), both);
  EXPECT_EQ(combine_safety_number(xyz, abc), both);
}

TEST(safety_numbers, EachInputChangesTheFingerprint) {
  const std::string base = safety_number_digits(text_key("key-one"), "u1");
  EXPECT_NE(safety_number_digits(text_key("key-one"), "u2"), base) << "same key, other user";
  EXPECT_NE(safety_number_digits(text_key("key-two"), "u1"), base) << "same user, other key";
  // The user id is hashed beside the key without a separator, but only in the first round:
  // moving a byte between them changes every later round.
  EXPECT_NE(safety_number_digits(text_key("key-on"), "eu1"), base);
  EXPECT_EQ(base.size(), 30u);
  EXPECT_EQ(base.find_first_not_of("0123456789"), std::string::npos);
}

TEST(safety_numbers, CombiningOrdersBytewiseAndGroupsByFive) {
  struct Case {
    std::string a, b, combined;
  };
  const Case cases[] = {
      {"11111", "11111", "11111 11111"},        // both parties identical: the fingerprint twice
      {"2", "10", "102"},                         // bytes, not numbers: "10" goes first
      {"123", "1234", "12312 34"},                // a prefix is smaller; the last group is short
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(combine_safety_number(c.a, c.b), c.combined) << c.a << " / " << c.b;
    EXPECT_EQ(combine_safety_number(c.b, c.a), c.combined) << c.b << " / " << c.a;
  }
}

TEST(safety_numbers, KeyPayloadNamesBothKeysSmallerHexFirst) {
  const venlox::crypto::Bytes high = {0xff, 0x00};
  const venlox::crypto::Bytes low = {0x0a};
  const venlox::crypto::Bytes longer = {0x0a, 0x01};
  EXPECT_EQ(safety_key_payload(high, low), "venlox-key:v0:0a:ff00");
  EXPECT_EQ(safety_key_payload(low, high), "venlox-key:v0:0a:ff00");
  EXPECT_EQ(safety_key_payload(longer, low), "venlox-key:v0:0a:0a01");
  const venlox::crypto::Bytes ml_dsa_sized(1312, 0xab);
  const std::string payload = safety_key_payload(ml_dsa_sized, low);
  EXPECT_EQ(payload.size(), std::string("venlox-key:v0:").size() + 2 + 1 + 2624);
}

}  // namespace
