#pragma once
// A voice clock the test moves by hand: its sleepers wake once the time set passes their end.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "condition_wait.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"

namespace venlox::engine::voice::testing {

struct DrivenVoiceClock {
  std::atomic<std::int64_t> ms{0};
  std::atomic<int> sleepers{0};
  // The end of the latest sleep begun, -1 once it has woken: a test that steps time must only
  // step while the sleeper is really asleep, or a slow task would start its next sleep late.
  std::atomic<std::int64_t> asleep_until{-1};
  // Every look a sleeper takes at the clock, so a test that set a time can wait until the
  // sleepers have seen it before it checks that they did not wake.
  std::atomic<std::int64_t> looks{0};
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load()));
  }
  // The clock lives as long as the test that drives it.
  VoiceClock voice_clock() {
    return VoiceClock{.now = [this] { return now(); },
                      .sleep = [this](std::chrono::nanoseconds period) -> boost::asio::awaitable<void> {
                        const auto end = now() + period;
                        asleep_until.store(std::chrono::duration_cast<std::chrono::milliseconds>(end.time_since_epoch()).count());
                        ++sleepers;
                        boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
                        for (;;) {
                          const bool due = now() >= end;
                          ++looks;
                          if (due) break;
                          tick.expires_after(std::chrono::milliseconds(1));
                          co_await tick.async_wait(boost::asio::use_awaitable);
                        }
                        asleep_until.store(-1);
                        --sleepers;
                      }};
  }
  // True once the sleepers have taken `count` more looks than `since` (a reading of `looks`
  // taken after the time was set): with every sleeper looking each millisecond, all of them
  // have seen the new time by then.
  bool looked_since(std::int64_t since, std::int64_t count = 20) {
    return venlox::testing::wait_until([&] { return looks.load() >= since + count; });
  }
  // Moves the clock by `step_ms` once a sleeper waits for a later time; false when none comes
  // within a few seconds of real time.
  bool step_when_asleep(std::int64_t step_ms) {
    for (int i = 0; i < 2000 && asleep_until.load() <= ms.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (asleep_until.load() <= ms.load()) return false;
    ms.fetch_add(step_ms);
    return true;
  }
};

}  // namespace venlox::engine::voice::testing
