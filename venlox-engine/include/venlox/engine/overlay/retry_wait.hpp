#pragma once
// How long the overlay waits before it fetches the relay directory again after a fetch failed:
// a minute after a failed start, about a minute (jittered) after a failed refresh. A build with
// the test switches takes the seconds its test variable names instead, so that the checks
// which make the directory fail for a while do not sit out the minute each time; the unit
// tests on the overlay's own clock hold the minute itself.
#include <chrono>

namespace venlox::engine::overlay {

inline constexpr std::chrono::seconds kFirstRefreshAfterFailure{60};

// kFirstRefreshAfterFailure, or in a build with the test switches the whole positive number of
// seconds that VENLOX_TEST_OVERLAY_RETRY_SECONDS holds.
std::chrono::seconds directory_retry_after_failure();

}  // namespace venlox::engine::overlay
