// The window's answer when its page's process ends on its own.
#include <gtest/gtest.h>

#include <vector>

#include "page_recovery.hpp"

namespace venlox::window {
namespace {

using std::chrono::seconds;

// Each case plays a list of ends through one history and compares only the answer to the last.
// With ends at 0, 20 and 60, the first is exactly a minute old at 60 and no longer counts, which
// leaves one earlier end and a reload; at 40 it would still count.
TEST(PageRecovery, ThePageIsLoadedAgainUnlessItEndedTwiceAlreadyWithinAMinute) {
  struct Case {
    const char* name;
    std::vector<int> ends_at;  // seconds from the first end
    AfterPageEnd last;
  };
  const Case cases[] = {
      {"a first end", {0}, AfterPageEnd::load_again},
      {"a second within the minute", {0, 30}, AfterPageEnd::load_again},
      {"a third within the minute", {0, 20, 40}, AfterPageEnd::leave_it},
      {"a third once the first is a minute old", {0, 20, 60}, AfterPageEnd::load_again},
      {"ends spread over hours", {0, 3600, 7200, 10800}, AfterPageEnd::load_again},
      {"a burst after quiet hours", {0, 7200, 7201, 7202}, AfterPageEnd::leave_it},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageEnds ends;
    const auto start = PageClock::time_point{} + seconds(1000);
    AfterPageEnd last = AfterPageEnd::load_again;
    // The history carries over between these calls, so the times must run forward.
    for (int at : c.ends_at) last = after_page_end(ends, start + seconds(at));
    EXPECT_EQ(last, c.last);
    EXPECT_LE(ends.recent.size(), c.ends_at.size());
    // Ends that have aged out must be gone from the history, not merely passed over, or it would
    // grow with every end.
    for (auto when : ends.recent) EXPECT_LT(start + seconds(c.ends_at.back()) - when, kPageEndWindow);
  }
}

}  // namespace
}  // namespace venlox::window
