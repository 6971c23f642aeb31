// The delivery-service records of the shared state: request ids and the revoked device.
#include <gtest/gtest.h>

#include "venlox/core/request_id.hpp"
#include "venlox/core/state.hpp"

namespace {

using namespace venlox::core;

TEST(RequestId, IsSixteenLowercaseHexDigitsAndFreshEachTime) {
  const std::string a = new_request_id();
  const std::string b = new_request_id();
  // Two ids drawn in a row must differ, which a constant or a reseeded generator would fail.
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    ASSERT_EQ(id.size(), 16u);
    // npos means no character outside the set was found, so an uppercase digit fails too.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

TEST(RevokedDevice, HoldsOnePairThatALaterMarkReplaces) {
  Runtime runtime(1, 1);
  auto state = AppState::create(AppConfig{}, runtime);
  EXPECT_FALSE(is_device_revoked(*state, "u1", "d1"));
  mark_device_revoked(*state, "u1", "d1");
  // Repeating the same pair must not toggle or clear the mark.
  mark_device_revoked(*state, "u1", "d1");
  EXPECT_TRUE(is_device_revoked(*state, "u1", "d1"));
  // Same user, other device: the new pair takes the place of u1/d1, so the first device no longer
  // reads as revoked.
  mark_device_revoked(*state, "u1", "d2");
  EXPECT_FALSE(is_device_revoked(*state, "u1", "d1"));
  EXPECT_TRUE(is_device_revoked(*state, "u1", "d2"));
}

}  // namespace
