// Where the peer node parks and how soon it tries again: directory entries as park targets,
// and the waits after a run of refusals, after a lost park and at the ceiling, on a clock the
// test keeps (each wait added to it) with the uniform draw at both of its ends and between.
#include <gtest/gtest.h>

#include "park_schedule.hpp"

namespace venlox::engine::peer {
namespace {

using std::chrono::milliseconds;

TEST(ParkSchedule, OnlyNumericAddressesWithACertificateAreParkTargets) {
  struct Case {
    const char* addr;
    const char* cert;
    bool target;
  };
  const Case cases[] = {
      {" 192.0.2.7:4433 ", " AQID ", true},
      {"[2001:db8::7]:4433", "AQID", true},
      {"relay.example:4433", "AQID", false},
      {"192.0.2.7", "AQID", false},
      {"192.0.2.7:4433", "", false},
      {"192.0.2.7:4433", "not base64!", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.addr) + " / " + c.cert);
    const auto target = park_target_from_directory(c.addr, c.cert);
    ASSERT_EQ(target.has_value(), c.target);
    if (!target) continue;
    EXPECT_EQ(target->certificate_der, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(target->address.port(), 4433);
  }
}

// The attempts of a relay that refuses every park, on the test's clock: when each came.
std::vector<milliseconds> refused_attempts(std::size_t count, const std::function<std::uint64_t(std::uint64_t)>& uniform,
                                           std::vector<milliseconds>& bounds) {
  std::vector<milliseconds> at{milliseconds(0)};
  milliseconds backoff = kFirstParkBackoff;
  while (at.size() < count) {
    const auto waited = park_wait(backoff, true, [&](std::uint64_t bound) {
      bounds.push_back(milliseconds(bound));
      return uniform(bound);
    });
    backoff = waited.next;
    at.push_back(at.back() + waited.wait);
  }
  return at;
}

TEST(ParkSchedule, RefusalsSpreadOutTowardsAMinuteAndNeverWaitMore) {
  const auto gaps = [](const std::vector<milliseconds>& at) {
    std::vector<long long> out;
    for (std::size_t i = 1; i < at.size(); ++i) out.push_back((at[i] - at[i - 1]).count());
    return out;
  };
  std::vector<milliseconds> bounds;
  const auto longest = refused_attempts(10, [](std::uint64_t bound) { return bound; }, bounds);
  EXPECT_EQ(gaps(longest), (std::vector<long long>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
  // The draw is asked for the back-off above the first second each time, never more.
  EXPECT_EQ(bounds, (std::vector<milliseconds>{milliseconds(1000), milliseconds(3000), milliseconds(7000),
                                               milliseconds(15000), milliseconds(31000), milliseconds(59000),
                                               milliseconds(59000), milliseconds(59000)}));
  bounds.clear();
  const auto shortest = refused_attempts(6, [](std::uint64_t) { return 0; }, bounds);
  EXPECT_EQ(gaps(shortest), (std::vector<long long>{1000, 1000, 1000, 1000, 1000}));
  bounds.clear();
  // A draw out of range (a faulty source) is held to the bound.
  const auto wild = refused_attempts(4, [](std::uint64_t bound) { return bound * 5; }, bounds);
  EXPECT_EQ(gaps(wild), (std::vector<long long>{1000, 2000, 4000}));
}

TEST(ParkSchedule, ALostParkWaitsExactlyOneSecondAndStartsOver) {
  const auto never = [](std::uint64_t) -> std::uint64_t {
    ADD_FAILURE() << "no draw for a wait of one second";
    return 0;
  };
  const auto lost = park_wait(milliseconds(32'000), false, never);
  EXPECT_EQ(lost.wait, milliseconds(1000));
  EXPECT_EQ(lost.next, milliseconds(2000));
  const auto first = park_wait(kFirstParkBackoff, true, never);
  EXPECT_EQ(first.wait, milliseconds(1000));
  EXPECT_EQ(first.next, milliseconds(2000));
  const auto ceiling = park_wait(kMaxParkBackoff, true, [](std::uint64_t bound) { return bound / 2; });
  EXPECT_EQ(ceiling.wait, milliseconds(1000 + 29'500));
  EXPECT_EQ(ceiling.next, kMaxParkBackoff);
}

}  // namespace
}  // namespace venlox::engine::peer
