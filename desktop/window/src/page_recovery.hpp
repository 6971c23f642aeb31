// What the window does when the web engine's page process ends under it (a crash, an
// exhausted memory limit): the page is loaded again, unless it has ended that way twice
// already within the last minute, when loading it again would only crash once more.
#pragma once

#include <chrono>
#include <deque>

namespace venlox::window {

using PageClock = std::chrono::steady_clock;

// The times the page's process ended on its own, the last minute's only.
struct PageEnds {
  std::deque<PageClock::time_point> recent;
};

enum class AfterPageEnd { load_again, leave_it };

inline constexpr std::chrono::seconds kPageEndWindow{60};
inline constexpr std::size_t kPageEndsBeforeGivingUp = 3;

// Records an end at `now` and says whether the page is loaded again.
AfterPageEnd after_page_end(PageEnds& ends, PageClock::time_point now);

}  // namespace venlox::window
