// Circuits through three relay servers at 198.18.0.1-3 inside the relay namespace (the
// program re-runs itself under the namespace launcher when those addresses are not here):
// the time to build a circuit of one, two and three hops (p50, p99 over many dials), and
// 256 MiB through three hops to a TCP sink beside the exit. Prints milliseconds and MiB/s.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include <unistd.h>

#include "relay_namespace.hpp"
#include "circuit_relays.hpp"
#include "circuit_transfer.hpp"
#include "namespace_relays.hpp"

namespace {

namespace asio = boost::asio;
using namespace venlox;
using asio::ip::tcp;

using bench::kBulkPiece;
using bench::kBulkTotal;
constexpr int kDials = 60;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::relay_namespace_addresses())
    return bench::rerun_in_relay_namespace("relay_circuit_bench", VENLOX_NETNS_LAUNCHER, argc, argv);

  asio::thread_pool blocking(2);  // outlives the world's tasks
  relay::testing::RelayWorld world;
  tcp::acceptor sink(world.pool(), {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(sink.get_executor(), bench::counting_sink(sink, kBulkPiece), asio::detached);
  const std::uint16_t sink_port = sink.local_endpoint().port();
  relay::testing::NamespaceRelays relays(world, sink_port, relay::RateLimits{1'000'000, 1'000'000, 4096, 4096});
  const auto identity = relay::testing::make_relay_identity(71);

  for (std::size_t hops = 1; hops <= 3; ++hops) {
    std::vector<double> millis;
    for (int i = 0; i < kDials; ++i) {
      const auto started = std::chrono::steady_clock::now();
      auto circuit = world.run(relay::relay_dial(blocking, relays.path(hops), identity, "127.0.0.1", sink_port));
      const auto took = std::chrono::steady_clock::now() - started;
      if (!circuit) {
        std::fprintf(stderr, "dial of %zu hops failed: %s\n", hops, circuit.error().display().c_str());
        return 1;
      }
      millis.push_back(std::chrono::duration<double, std::milli>(took).count());
    }
    std::printf("circuit build, %zu hop(s): p50 %.2f ms, p99 %.2f ms (%d dials)\n", hops, percentile(millis, 0.5),
                percentile(millis, 0.99), kDials);
  }

  auto circuit = world.run(relay::relay_dial(blocking, relays.path(3), identity, "127.0.0.1", sink_port));
  if (!circuit) {
    std::fprintf(stderr, "three-hop dial failed: %s\n", circuit.error().display().c_str());
    return 1;
  }
  const std::vector<std::uint8_t> piece = relay::testing::pattern(kBulkPiece, 5);
  const auto started = std::chrono::steady_clock::now();
  // What the sink counted, or none when the circuit failed first.
  const std::optional<std::uint64_t> counted = world.run(bench::push_and_count(**circuit, piece, kBulkTotal),
                                                             std::chrono::seconds(600));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!counted) {
    std::fprintf(stderr, "the sink did not confirm the transfer\n");
    return 1;
  }
  if (*counted != kBulkTotal) {
    std::fprintf(stderr, "the sink received %llu of %zu bytes\n", static_cast<unsigned long long>(*counted), kBulkTotal);
    return 1;
  }
  std::printf("256 MiB through three hops to a TCP sink: %.1f MiB/s\n", 256.0 / seconds);
  circuit->reset();
  boost::system::error_code ignored;
  sink.close(ignored);
  return 0;
}
