// The costs a new PIN is set up with: the fixed setup costs unless a test build's checks name
// others, and what a named cost text must be to be taken.
#include <cstdlib>

#include <gtest/gtest.h>

#include "venlox/engine/pin/setup_costs.hpp"

namespace venlox::engine {
namespace {

bool same(const core::PinCosts& a, const core::PinCosts& b) {
  return a.m_cost == b.m_cost && a.t_cost == b.t_cost && a.p_cost == b.p_cost;
}

TEST(PinCostsText, ReadsThreeNumbersThatTheDerivationAccepts) {
  struct Case {
    const char* text;
    std::optional<core::PinCosts> costs;
  };
  const Case cases[] = {
      {"1024,1,1", core::PinCosts{1024, 1, 1}},
      {"65536,3,1", core::PinCosts{65536, 3, 1}},
      {"16,2,2", core::PinCosts{16, 2, 2}},
      {"8,1,1", core::PinCosts{8, 1, 1}},
      {"", std::nullopt},
      {"1024,1", std::nullopt},
      {"1024,1,1,", std::nullopt},
      {"1024,1,1,1", std::nullopt},
      {"1024,,1", std::nullopt},
      {" 1024,1,1", std::nullopt},
      {"1024,1,1 ", std::nullopt},
      {"-1024,1,1", std::nullopt},
      {"1024,0,1", std::nullopt},   // no pass
      {"1024,1,0", std::nullopt},   // no lane
      {"1024,256,1", std::nullopt},  // more passes than the record's byte holds
      {"1024,1,256", std::nullopt},
      {"7,1,1", std::nullopt},     // below the derivation's memory minimum
      {"15,1,2", std::nullopt},    // below eight KiB a lane
      {"99999999999,1,1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = parse_pin_costs(c.text);
    ASSERT_EQ(read.has_value(), c.costs.has_value()) << '"' << c.text << '"';
    if (read) {
      EXPECT_TRUE(same(*read, *c.costs)) << '"' << c.text << '"';
    }
  }
}

class PinSetupCosts : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("VENLOX_TEST_PIN_COSTS"); }
};

TEST_F(PinSetupCosts, AreTheFixedSetupCostsWhenNoneAreNamed) {
  ::unsetenv("VENLOX_TEST_PIN_COSTS");
  EXPECT_TRUE(same(pin_setup_costs(), core::kPinSetupCosts));
  EXPECT_TRUE(same(core::kPinSetupCosts, core::PinCosts{65536, 3, 1}));
}

TEST_F(PinSetupCosts, NamedCostsThatDoNotReadLeaveTheFixedOnes) {
  for (const char* text : {"cheap", "1024,0,1", "4,1,1"}) {
    ::setenv("VENLOX_TEST_PIN_COSTS", text, 1);
    EXPECT_TRUE(same(pin_setup_costs(), core::kPinSetupCosts)) << text;
  }
}

TEST_F(PinSetupCosts, NamedCostsAreTakenOnlyInABuildWithTheTestSwitches) {
  ::setenv("VENLOX_TEST_PIN_COSTS", "1024,1,1", 1);
#ifdef VENLOX_TEST_HOOKS
  EXPECT_TRUE(same(pin_setup_costs(), core::PinCosts{1024, 1, 1}));
#else
  EXPECT_TRUE(same(pin_setup_costs(), core::kPinSetupCosts));
#endif
}

}  // namespace
}  // namespace venlox::engine
