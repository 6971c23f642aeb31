#pragma once
// A voice clock the test moves by hand: its sleepers wake once the time set passes their end.
#include <atomic>
#include <chrono>
#include <cstdint>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/engine/voice/voice_session.hpp"

namespace venlox::engine::voice::testing {

struct DrivenVoiceClock {
  std::atomic<std::int64_t> ms{0};
  std::atomic<int> sleepers{0};
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load()));
  }
  // The clock lives as long as the test that drives it.
  VoiceClock voice_clock() {
    return VoiceClock{.now = [this] { return now(); },
                      .sleep = [this](std::chrono::nanoseconds period) -> boost::asio::awaitable<void> {
                        const auto end = now() + period;
                        ++sleepers;
                        boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
                        while (now() < end) {
                          tick.expires_after(std::chrono::milliseconds(1));
                          co_await tick.async_wait(boost::asio::use_awaitable);
                        }
                        --sleepers;
                      }};
  }
};

}  // namespace venlox::engine::voice::testing
