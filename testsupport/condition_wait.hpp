#pragma once
// Waiting for what a test checks. A test that needs another thread, process or server to reach
// a state waits for that state, not for a guess of how long it takes: the condition is looked
// at again every couple of milliseconds until it holds or the limit passes, so a fast machine
// goes on at once, a loaded one gets the time it needs, and a state that never comes fails the
// test at the limit instead of hanging it. Where a test owns the clock it drives, it steps
// that clock instead.
#include <chrono>
#include <thread>

namespace venlox::testing {

// Long enough for any state a test waits for on a machine running the suite at twice as many
// jobs as cores beside another build; a test passing its limit has found a fault.
inline constexpr std::chrono::steady_clock::duration kConditionLimit = std::chrono::seconds(30);

// True once `condition()` holds; false when it still does not at the limit.
template <class Condition>
bool wait_until(Condition&& condition, std::chrono::steady_clock::duration limit = kConditionLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The one pause between looks; nothing here stands in for the condition.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace venlox::testing
