// The main of every GoogleTest program: a run in which some test skipped and none failed
// ends with kSkippedExitCode, which ctest's SKIP_RETURN_CODE turns into "skipped" in its
// summary, so a skipped test never reads as passed. Each skip prints its reason.
#include <gtest/gtest.h>

#include <cstdio>

#include "skip_code.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  const auto& run = *::testing::UnitTest::GetInstance();
  if (failed != 0 || run.skipped_test_count() == 0) return failed;
  std::printf("%d test(s) skipped; see the reasons above\n", run.skipped_test_count());
  return venlox::testing::kSkippedExitCode;
}
