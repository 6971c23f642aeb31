// The auto-lock: refused periods, a lock and one "auto-lock" notice once the idle time
// reaches the period, and an arming that switches it off or replaces it. The clock moves
// only when a test moves it, and each move waits until the timer has seen it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

#include "../../support/key_file_session.hpp"
#include "venlox/core/startup_slots.hpp"
#include "venlox/engine/pin/auto_lock.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"

namespace venlox::engine {
namespace {

namespace asio = boost::asio;

class AutoLock : public testing::KeyFileSessionTest {
 protected:
  void SetUp() override {
    auto process = std::make_shared<core::ProcessContext>(runtime_);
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

// A monotonic clock that moves only when the test says. A sleep on it ends once the clock
// has reached its end (looked at every millisecond of real time); the clock keeps the ends
// of the sleeps under way, so a test can wait for the timer instead of for time to pass.
// The timer reads the clock once for the idle time and once when its sleep starts, so a
// test moves the clock only once the timer sleeps: a move in between would shift the end.
struct HandClock {
  std::atomic<std::int64_t> seconds{0};
  const std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point now() const { return base + std::chrono::seconds(seconds.load()); }

  std::mutex mutex;
  std::condition_variable changed;
  std::multiset<std::chrono::steady_clock::time_point> ends;

  void begin(std::chrono::steady_clock::time_point end) {
    std::lock_guard lock(mutex);
    ends.insert(end);
    changed.notify_all();
  }
  void finish(std::chrono::steady_clock::time_point end) {
    std::lock_guard lock(mutex);
    ends.erase(ends.find(end));
    changed.notify_all();
  }
  // Waits until no sleep under way has reached its end: each has seen the clock's move.
  bool settled() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return ends.empty() || *ends.begin() > now(); });
  }
  // Waits until a sleep that ends at `second` of the clock is under way.
  bool sleeping_until(std::int64_t second) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return ends.contains(base + std::chrono::seconds(second)); });
  }
};

class AutoLockOnHandClock : public AutoLock {
 protected:
  void SetUp() override {
    AutoLock::SetUp();
    state().process().auto_lock().minute = std::chrono::minutes(1);
    AutoLockClock hand{.now = [clock = clock_] { return clock->now(); },
                       .sleep = [clock = clock_](std::chrono::nanoseconds period) -> asio::awaitable<void> {
                         const auto end = clock->now() + period;
                         clock->begin(end);
                         asio::steady_timer tick(co_await asio::this_coro::executor);
                         while (clock->now() < end) {
                           tick.expires_after(std::chrono::milliseconds(1));
                           co_await tick.async_wait(asio::use_awaitable);
                         }
                         clock->finish(end);
                       }};
    set_auto_lock_clock(state().process_handle(), std::move(hand));
  }
  // Moves the clock and waits until every sleep it ends has ended.
  void at(int seconds) {
    clock_->seconds.store(seconds);
    ASSERT_TRUE(clock_->settled()) << "the timer did not see the clock at " << seconds;
  }
  // A call being joined is a busy voice session, as one that holds its room.
  void set_voice(std::optional<std::string> room) {
    voice::voice_session_slot(state())->session.joining->store(room.has_value());
  }

  std::shared_ptr<HandClock> clock_ = std::make_shared<HandClock>();
};

TEST_F(AutoLockOnHandClock, AMinuteOfIdlenessLocksOnceAtSixtySeconds) {
  ASSERT_TRUE(set_auto_lock_timeout(handle(), 1u));
  ASSERT_TRUE(clock_->sleeping_until(60));
  at(59);
  EXPECT_EQ(notices_.load(), 0);
  EXPECT_TRUE(unlocked());
  at(60);
  ASSERT_TRUE(notice_arrives());
  EXPECT_FALSE(unlocked());
  at(300);
  EXPECT_EQ(notices_.load(), 1) << "a fired timer does not re-arm";
}

TEST_F(AutoLockOnHandClock, ActivityMovesTheLockToAMinuteAfterIt) {
  ASSERT_TRUE(set_auto_lock_timeout(handle(), 1u));
  ASSERT_TRUE(clock_->sleeping_until(60));
  at(50);
  report_user_activity(state().process());
  at(60);
  ASSERT_TRUE(clock_->sleeping_until(110)) << "a minute after the activity";
  at(109);
  EXPECT_EQ(notices_.load(), 0);
  EXPECT_TRUE(unlocked());
  at(110);
  ASSERT_TRUE(notice_arrives());
  EXPECT_FALSE(unlocked());
}

TEST_F(AutoLockOnHandClock, AVoiceCallHoldsTheLockOffUntilItEnds) {
  set_voice("room-1");
  ASSERT_TRUE(set_auto_lock_timeout(handle(), 1u));
  for (int seconds : {60, 120, 180}) {
    ASSERT_TRUE(clock_->sleeping_until(seconds)) << "a whole period from " << seconds - 60;
    at(seconds);
  }
  ASSERT_TRUE(clock_->sleeping_until(240)) << "the call still runs at 180";
  EXPECT_EQ(notices_.load(), 0);
  EXPECT_TRUE(unlocked());
  set_voice(std::nullopt);
  at(239);
  EXPECT_EQ(notices_.load(), 0) << "the timer sleeps whole periods while the call runs";
  at(240);
  ASSERT_TRUE(notice_arrives());
  EXPECT_FALSE(unlocked());
}

TEST_F(AutoLockOnHandClock, ReArmingForFiveMinutesSkipsTheFirstMinute) {
  ASSERT_TRUE(set_auto_lock_timeout(handle(), 1u));
  ASSERT_TRUE(clock_->sleeping_until(60));
  at(30);
  ASSERT_TRUE(set_auto_lock_timeout(handle(), 5u));
  ASSERT_TRUE(clock_->sleeping_until(330));
  at(90);
  at(329);
  EXPECT_EQ(notices_.load(), 0);
  at(330);
  ASSERT_TRUE(notice_arrives());
}

TEST_F(AutoLockOnHandClock, SwitchingOffOrReArmingStopsTheEarlierTimer) {
  ASSERT_TRUE(set_auto_lock_timeout(handle(), 1u));
  ASSERT_TRUE(clock_->sleeping_until(60));
  ASSERT_TRUE(set_auto_lock_timeout(handle(), std::nullopt));
  at(180);  // the switched-off timer wakes at 60 and stands down
  EXPECT_EQ(notices_.load(), 0);
  EXPECT_TRUE(unlocked());
  ASSERT_TRUE(set_auto_lock_timeout(handle(), 1u));
  ASSERT_TRUE(clock_->sleeping_until(240));
  ASSERT_TRUE(set_auto_lock_timeout(handle(), 60u));
  ASSERT_TRUE(clock_->sleeping_until(180 + 3600));
  at(360);
  EXPECT_EQ(notices_.load(), 0) << "the one-minute timer stood down";
  EXPECT_TRUE(unlocked());
  at(180 + 3600);
  ASSERT_TRUE(notice_arrives()) << "the hour's timer locks";
}


// The arming's probe over the voice session: a room held or a join under way keeps the account
// unlocked, and the lock comes once neither lasts and a whole period has gone by.
class auto_lock_voice_probe : public AutoLockOnHandClock {};

TEST_F(auto_lock_voice_probe, ACallAndThenAJoinHoldTheLockOff) {
  EXPECT_FALSE(state().process().auto_lock().voice_busy_probe) << "nothing installed before the first arming";
  auto slot = voice::voice_session_slot(state());
  // Only compared with null by the probe; never entered.
  auto holder = std::make_shared<int>(0);
  slot->session.room = std::shared_ptr<livekit::Room>(holder, reinterpret_cast<livekit::Room*>(holder.get()));
  ASSERT_TRUE(set_auto_lock_timeout(handle(), 1u));
  EXPECT_TRUE(state().process().auto_lock().voice_busy_probe);
  ASSERT_TRUE(clock_->sleeping_until(60));
  at(60);
  ASSERT_TRUE(clock_->sleeping_until(120)) << "the call holds the lock off";
  slot->session.room.reset();
  slot->session.joining->store(true);
  at(120);
  ASSERT_TRUE(clock_->sleeping_until(180)) << "a join holds the lock off";
  EXPECT_EQ(notices_.load(), 0);
  slot->session.joining->store(false);
  at(179);
  EXPECT_EQ(notices_.load(), 0);
  at(180);
  ASSERT_TRUE(notice_arrives());
  EXPECT_FALSE(unlocked());
}

}  // namespace
}  // namespace venlox::engine
