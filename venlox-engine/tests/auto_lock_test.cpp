// The auto-lock: refused periods, a lock and one "auto-lock" notice once the idle time
// reaches the period, and an arming that switches it off or replaces it. A minute of the
// setting lasts 40 ms here.
#include <atomic>
#include <thread>

#include <fmt/core.h>

#include "key_file_session.hpp"
#include "venlox/core/startup_slots.hpp"
#include "venlox/engine/pin/auto_lock.hpp"

namespace venlox::engine {
namespace {

namespace asio = boost::asio;

class AutoLock : public testing::KeyFileSessionTest {
 protected:
  void SetUp() override {
    auto process = std::make_shared<core::ProcessContext>(runtime_);
    process->auto_lock().minute = std::chrono::milliseconds(40);
    core::install_auto_lock_notifier(process->startup(),
                                     std::make_shared<const std::function<void()>>([this] { notices_.fetch_add(1); }));
    open_session(core::AppConfig{}, process);
    unlock("u-idle", crypto::Bytes(32, 5));
  }
  bool unlocked() { return run(unlocked_now()); }
  asio::awaitable<bool> unlocked_now() {
    auto guard = co_await state().unlocked_keys().mutex.lock();
    co_return state().unlocked_keys().value.has_value();
  }
  // Waits for the notice to arrive, up to a generous bound; its arrival is what counts.
  bool notice_arrives() {
    for (int i = 0; i < 500 && notices_.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return notices_.load() > 0;
  }
  void idle_for(int minutes) { std::this_thread::sleep_for(state().process().auto_lock().minute * minutes); }

  std::atomic<int> notices_{0};
};

TEST_F(AutoLock, OnlyItsFourPeriodsAreAccepted) {
  for (std::uint32_t minutes : {0u, 2u, 61u}) {
    auto refused = set_auto_lock_timeout(handle(), minutes);
    ASSERT_FALSE(refused) << minutes;
    EXPECT_EQ(refused.error().display(), fmt::format("unsupported auto-lock timeout: {} minutes", minutes));
  }
  EXPECT_TRUE(set_auto_lock_timeout(handle(), std::nullopt));
}

TEST_F(AutoLock, TheIdleAccountLocksOnceAndTellsTheInterface) {
  ASSERT_TRUE(set_auto_lock_timeout(handle(), 1u));
  ASSERT_TRUE(notice_arrives());
  EXPECT_FALSE(unlocked());
  idle_for(3);
  EXPECT_EQ(notices_.load(), 1) << "a fired timer does not re-arm";
}

TEST_F(AutoLock, SwitchingOffOrReArmingStopsTheEarlierTimer) {
  ASSERT_TRUE(set_auto_lock_timeout(handle(), 1u));
  ASSERT_TRUE(set_auto_lock_timeout(handle(), std::nullopt));
  idle_for(3);
  EXPECT_EQ(notices_.load(), 0);
  EXPECT_TRUE(unlocked());
  ASSERT_TRUE(set_auto_lock_timeout(handle(), 1u));
  ASSERT_TRUE(set_auto_lock_timeout(handle(), 60u));
  idle_for(3);
  EXPECT_EQ(notices_.load(), 0) << "the one-minute timer stood down";
  EXPECT_TRUE(unlocked());
}

}  // namespace
}  // namespace venlox::engine
