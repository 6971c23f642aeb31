#pragma once
// The testbed's clock: the system's, moved by an offset a test sets through
// /_test/clock, so an expiry can be reached without waiting. Every expiry decision of
// the stand-in reads this clock.
#include <chrono>

namespace venlox::testbed {

struct TestbedClock {
  // Far enough for any expiry a test needs, near enough to keep time points in range.
  static constexpr std::chrono::seconds kMaxOffset{std::chrono::hours(24 * 366 * 100)};

  std::chrono::seconds offset{0};
  std::chrono::system_clock::time_point now() const { return std::chrono::system_clock::now() + offset; }
};

}  // namespace venlox::testbed
