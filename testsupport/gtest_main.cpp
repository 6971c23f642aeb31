// The main of every GoogleTest program: a run in which some test skipped and none failed
// ends with kSkippedExitCode, which ctest's SKIP_RETURN_CODE turns into "skipped" in its
// summary, so a skipped test never reads as passed. Each skip prints its reason.
//
// No test reads or writes the user's own data folder: unless the run names one, the program's
// data folder (VENLOX_DATA_DIR) is a scratch folder of this process, and it is put back after
// every test, so a test that unsets or moves it leaves the next one the scratch folder, never
// ~/.local/share/venlox. An account a test left there once made every later run of another
// test see a signed-in user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "skip_code.hpp"

namespace {

class DataFolderKeeper final : public ::testing::EmptyTestEventListener {
 public:
  explicit DataFolderKeeper(std::string folder) : folder_(std::move(folder)) {}
  void OnTestEnd(const ::testing::TestInfo&) override { ::setenv("VENLOX_DATA_DIR", folder_.c_str(), 1); }

 private:
  std::string folder_;
};

// A fresh folder under the temporary folder, removed at exit by the process that made it
// (a forked child that exits leaves it to its parent).
std::string make_scratch_data_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "venlox-test-data-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  static std::string made;
  static pid_t maker = 0;
  made = pattern;
  maker = ::getpid();
  std::atexit([] {
    if (::getpid() != maker) return;
    std::error_code ignored;
    std::filesystem::remove_all(made, ignored);
  });
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const char* named = std::getenv("VENLOX_DATA_DIR");
  const std::string folder = named != nullptr ? std::string(named) : make_scratch_data_folder();
  if (!folder.empty()) {
    ::setenv("VENLOX_DATA_DIR", folder.c_str(), 1);
    ::testing::UnitTest::GetInstance()->listeners().Append(new DataFolderKeeper(folder));
  }
  const int failed = RUN_ALL_TESTS();
  const auto& run = *::testing::UnitTest::GetInstance();
  if (failed != 0 || run.skipped_test_count() == 0) return failed;
  std::printf("%d test(s) skipped; see the reasons above\n", run.skipped_test_count());
  return venlox::testing::kSkippedExitCode;
}
