// Waiting for the cross-process state lock: another process on the same data directory
// holds state.lock, and this one waits for it, shares it between its own holders, or gives
// up with the held text.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <fstream>
#include <thread>

#include "db_test_support.hpp"
#include "state_lock_holder.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state_lock.hpp"

namespace {

using namespace venlox::core;
using dbtest::OtherProcess;
using dbtest::virtual_clock;
namespace fs = std::filesystem;

constexpr std::string_view kWaitingLine = "[state-lock] another process holds state.lock; waiting";

std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

using Taken = std::optional<CoreResult<StateLock::Guard>>;
// The result travels out of the runtime in an optional: a future needs a default value.
asio::awaitable<Taken> held(asio::awaitable<CoreResult<StateLock::Guard>> taking) { co_return co_await std::move(taking); }
std::future<Taken> start(Runtime& runtime, asio::awaitable<CoreResult<StateLock::Guard>> taking) {
  return asio::co_spawn(runtime.executor(), held(std::move(taking)), asio::use_future);
}

class StateLockWait : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_ = dbtest::scratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(StateLockWait, TheSecondProcessWaitsOnceAndGoesOnWhenTheFirstLetsGo) {
  OtherProcess other(dir_);
  dbtest::LogCapture log("state-lock-wait");
  Runtime runtime(2);
  StateLock lock(dir_ / "state.lock");
  auto waiting = start(runtime, acquire_state_lock(lock, dir_));
  // Let it poll for a while before the other process goes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!log.contains(std::string(kWaitingLine)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "it did not wait";
  other.release();
  Taken guard = waiting.get();
  ASSERT_TRUE(*guard) << guard->error().display();
  EXPECT_EQ(lock.holders(), 1);
  EXPECT_EQ(occurrences(log.text(), kWaitingLine), 1u);
  EXPECT_FALSE(log.contains("gave up"));
}

TEST_F(StateLockWait, AnotherProcessThatHoldsOnMakesItGiveUpAfterTheLimit) {
  OtherProcess other(dir_);
  dbtest::LogCapture log("state-lock-give-up");
  Runtime runtime(2);
  StateLock lock(dir_ / "state.lock");
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  const auto began = *now;
  Taken result = start(runtime, acquire_state_lock(lock, dir_, virtual_clock(now))).get();
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().display(), "the state lock is held by another process");
  EXPECT_EQ(*now - began, std::chrono::seconds(45));
  EXPECT_EQ(occurrences(log.text(), kWaitingLine), 1u);
  EXPECT_TRUE(log.contains("[state-lock] gave up after 45s"));
  EXPECT_EQ(lock.holders(), 0);
}

TEST_F(StateLockWait, HoldersInOneProcessShareOneLockedFile) {
  Runtime runtime(2);
  StateLock mine(dir_ / "state.lock");
  StateLock elsewhere(dir_ / "state.lock");  // its own open file, as another process has
  Taken first = start(runtime, acquire_state_lock(mine, dir_)).get();
  ASSERT_TRUE(*first);
  {
    Taken second = start(runtime, acquire_state_lock(mine, dir_)).get();
    ASSERT_TRUE(*second);
    EXPECT_EQ(mine.holders(), 2);
  }
  EXPECT_EQ(mine.holders(), 1);
  EXPECT_TRUE(std::holds_alternative<StateLock::HeldElsewhere>(elsewhere.try_acquire()))
      << "the file was unlocked while a holder was left";
  first.reset();
  EXPECT_EQ(mine.holders(), 0);
  EXPECT_TRUE(std::holds_alternative<StateLock::Guard>(elsewhere.try_acquire()));
}

TEST_F(StateLockWait, AMissingDirectoryIsMadePrivateAndAnUnusableOneIsAnIoError) {
  Runtime runtime(2);
  StateLock lock(dir_ / "unused.lock");
  const fs::path fresh = dir_ / "a" / "b";
  {
    Taken taken = start(runtime, acquire_state_lock(lock, fresh)).get();
    ASSERT_TRUE(*taken) << taken->error().display();
    EXPECT_TRUE(fs::exists(fresh / "state.lock"));
    EXPECT_EQ(dbtest::mode_of(fresh), 0700u);
  }
  std::ofstream(dir_ / "plain-file") << "x";
  Taken refused = start(runtime, acquire_state_lock(lock, dir_ / "plain-file")).get();
  ASSERT_FALSE(*refused);
  EXPECT_TRUE(refused->error().display().starts_with("state lock: ")) << refused->error().display();
}

}  // namespace
