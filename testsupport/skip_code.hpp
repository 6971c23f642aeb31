#pragma once
// The exit status of a test program or script that skipped what it could not run here (and
// failed nothing): ctest shows such a run as skipped (SKIP_RETURN_CODE).
namespace venlox::testing {
inline constexpr int kSkippedExitCode = 77;
}  // namespace venlox::testing
