// One-way latency of reliable data packets between two room clients through the testbed's
// room server on loopback: alice sends 1,000 packets, one after the other, each stamped with
// the monotonic clock; bob notes when each arrives. Prints p50, p99 and the worst case.
#include <algorithm>
#include <cstdio>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sfu_process.hpp"
#include "venlox/livekit/room.hpp"

namespace asio = boost::asio;
using namespace venlox::livekit;
using Clock = std::chrono::steady_clock;

namespace {

// Joins two clients to one room and times each packet from just before its publish until the
// receiving client's event is in hand. The measuring coroutine runs on the pool and passes its
// samples, or the exception that stopped it, to main through a completion handler. main joins the
// pool before reading either, then sorts, because the percentiles and the maximum rely on
// ascending order.
constexpr int kPackets = 1000;

asio::awaitable<std::vector<double>> measure(asio::any_io_executor ex, const testing::SfuProcess& sfu) {
  RoomOptions options;
  options.signal = sfu.signal_options();
  options.loopback_only = true;
  auto connecting_a = Room::connect(ex, sfu.url(), sfu.token("bench", "d-alice"), options);
  auto alice = co_await std::move(connecting_a);
  auto connecting_b = Room::connect(ex, sfu.url(), sfu.token("bench", "d-bob"), options);
  auto bob = co_await std::move(connecting_b);
  if (!alice || !bob) throw std::runtime_error("could not join the bench room");
  std::vector<double> millis;
  millis.reserve(kPackets);
  // The first packet opens alice's publisher connection: warm up before measuring.
  for (int i = -1; i < kPackets; ++i) {
    const auto sent_at = Clock::now();
    DataToSend data;
    // The index and the clock reading make each payload distinct, so the comparison below can
    // accept only this packet's event.
    data.payload = std::to_string(i) + ":" + std::to_string(sent_at.time_since_epoch().count());
    auto publishing = (*alice)->publish_data(data);
    auto published = co_await std::move(publishing);
    if (!published) throw std::runtime_error("publish failed: " + published.error().text);
    for (;;) {
      auto next = (*bob)->next_event();
      auto event = co_await std::move(next);
      if (!event) throw std::runtime_error("bob's room ended");
      // Other events are skipped without restarting the clock, so time spent on them counts in
      // this sample. The next packet is sent only after this one matches.
      if (event->kind != RoomEvent::Kind::data || event->payload != data.payload) continue;
      const auto arrived = Clock::now();
      // Index -1 is the warm-up packet and leaves no sample.
      if (i >= 0) millis.push_back(std::chrono::duration<double, std::milli>(arrived - sent_at).count());
      break;
    }
  }
  co_return millis;
}

double percentile(const std::vector<double>& sorted, double p) {
  // Rounds to the nearest rank: for 1,000 samples and p 0.99, 0.99 * 999 + 0.5 = 989.51 gives
  // index 989. The input must be sorted and not empty.
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

int main() {
  testing::SfuProcess sfu;
  asio::thread_pool pool(3);
  std::vector<double> millis;
  std::exception_ptr failure;
  asio::co_spawn(pool, measure(pool.get_executor(), sfu), [&](std::exception_ptr e, std::vector<double> result) {
    failure = e;
    millis = std::move(result);
  });
  pool.join();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "realtime_roundtrip: %s\n", e.what());
      return 1;
    }
  }
  std::sort(millis.begin(), millis.end());
  std::printf("realtime_roundtrip: %zu reliable packets, one-way latency p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              millis.size(), percentile(millis, 0.50), percentile(millis, 0.99), millis.back());
  return 0;
}
