/*
 * Keeps a sliding window of end times: ends at 0, 20 and 50 seconds give leave_it, at 0, 20 and 60
 * load_again.
 */
#include "page_recovery.hpp"

namespace venlox::window {

AfterPageEnd after_page_end(PageEnds& ends, PageClock::time_point now) {
  while (!ends.recent.empty() && now - ends.recent.front() >= kPageEndWindow) ends.recent.pop_front();
  ends.recent.push_back(now);
  return ends.recent.size() >= kPageEndsBeforeGivingUp ? AfterPageEnd::leave_it : AfterPageEnd::load_again;
}

}  // namespace venlox::window
