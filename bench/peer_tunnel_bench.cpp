// 256 MiB through a three-hop circuit whose middle hop is this program's peer node, inside the
// relay namespace (the program re-runs itself under the launcher when its addresses are not
// here): a guard and an exit relay server at 198.18.0.1 and .3, the node parked at the guard,
// and a TCP sink beside the exit. Every byte crosses the park tunnel twice (into the node and
// back out to the guard's dial), through the node's link and its own relay endpoint. Prints
// MiB/s; the goal is at least 30.
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <optional>
#include <vector>

#include "circuit_relays.hpp"
#include "circuit_transfer.hpp"
#include "namespace_relays.hpp"
#include "park.hpp"
#include "peer_node.hpp"
#include "relay_namespace.hpp"
#include "venlox/relay/client.hpp"

namespace {

namespace asio = boost::asio;
using namespace venlox;
using asio::ip::tcp;

using bench::kBulkPiece;
using bench::kBulkTotal;

}  // namespace

int main(int argc, char** argv) {
  if (!bench::relay_namespace_addresses())
    return bench::rerun_in_relay_namespace("peer_tunnel_bench", VENLOX_NETNS_LAUNCHER, argc, argv);

  asio::thread_pool blocking(2);  // outlives the world's tasks
  core::Runtime runtime(4, 1);
  relay::testing::RelayWorld world;
  tcp::acceptor sink(world.pool(), {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(sink.get_executor(), bench::counting_sink(sink, kBulkPiece), asio::detached);
  const std::uint16_t sink_port = sink.local_endpoint().port();
  relay::testing::NamespaceRelays relays(world, sink_port, relay::RateLimits{1'000'000, 1'000'000, 4096, 4096});
  const auto identity = relay::testing::make_relay_identity(71);

  // The node reads the relays' own directory and revocation list. Its tunnels go straight to
  // links, as the engine's intake makes them (the engine itself would judge this machine and
  // stop the node: inside the namespace there is no default route).
  auto stats = std::make_shared<engine::peer::RelayStats>();
  auto started = engine::peer::start_peer_node(runtime.executor(), stats, relays.directory, relays.revocations);
  if (!started) {
    std::fprintf(stderr, "the peer node did not start: %s\n", started.error().c_str());
    return 1;
  }
  auto node = *started;
  auto context = std::make_shared<engine::peer::ParkContext>();
  context->relay_leaf = node->certificate_der;
  context->identity = identity;
  context->intake = [node, executor = runtime.executor()](engine::peer::SharedQueue out,
                                                           engine::peer::SharedQueue in) -> asio::awaitable<bool> {
    auto link = std::make_shared<engine::peer::StopSignal>(executor);
    {
      std::lock_guard guard(node->links_lock);
      node->links.push_back(link);
    }
    asio::co_spawn(executor,
                   engine::peer::run_link(node->local_address, std::move(out), std::move(in), node->stats,
                                          engine::peer::real_link_clock(), link),
                   asio::detached);
    co_return true;
  };
  auto park_stop = std::make_shared<engine::peer::StopSignal>(runtime.executor());
  auto guard_pin = relays.hops[0].cert;
  auto guard_address = relays.servers[0]->local_endpoint();
  asio::co_spawn(runtime.executor(),
                 engine::peer::run_park(engine::peer::ParkTarget{guard_pin, guard_address}, context, park_stop,
                                        engine::peer::real_park_timing()),
                 asio::detached);
  const auto parked_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (context->active_parks->load() == 0) {
    if (std::chrono::steady_clock::now() > parked_by) {
      std::fprintf(stderr, "the node was not parked at the guard within 60 s\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  relay::PathHop peer_hop{.addr = relays.hops[0].addr, .parked_at = {relays.hops[0].addr}, .cert = node->certificate_der,
                          .is_peer = true};
  const relay::RelayPath path = relay::MultiPath{relays.hops[0], {peer_hop}, relays.hops[2]};
  auto circuit = world.run(relay::relay_dial(blocking, path, identity, "127.0.0.1", sink_port));
  if (!circuit) {
    std::fprintf(stderr, "the dial through the peer node failed: %s\n", circuit.error().display().c_str());
    // Where it stopped: what the guard and the node counted, and what the node's links carried.
    const auto counts = [](const char* who, const relay::RelayStats& stats) {
      std::fprintf(stderr, "%s: %llu streams, %llu extends, %llu parks; refusals", who,
                   static_cast<unsigned long long>(stats.streams.load()), static_cast<unsigned long long>(stats.extends.load()),
                   static_cast<unsigned long long>(stats.parks.load()));
      for (std::size_t code = 1; code < stats.refusals.size(); ++code)
        std::fprintf(stderr, " %zu:%llu", code, static_cast<unsigned long long>(stats.refusals[code].load()));
      std::fprintf(stderr, "\n");
    };
    counts("guard", relays.servers[0]->state()->stats);
    counts("node", node->server->state()->stats);
    std::fprintf(stderr, "node links: %u running, %llu bytes carried\n", stats->active_circuits.load(),
                 static_cast<unsigned long long>(stats->bytes_forwarded.load()));
    return 1;
  }
  const std::vector<std::uint8_t> piece = relay::testing::pattern(kBulkPiece, 5);
  const auto started_at = std::chrono::steady_clock::now();
  const std::optional<std::uint64_t> counted = world.run(bench::push_and_count(**circuit, piece, kBulkTotal),
                                                             std::chrono::seconds(900));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
  if (!counted || *counted != kBulkTotal) {
    std::fprintf(stderr, "the sink did not confirm all %zu bytes\n", kBulkTotal);
    return 1;
  }
  std::printf("256 MiB through guard, peer node (two tunnel crossings) and exit: %.1f MiB/s (goal 30); the node "
              "forwarded %.1f MiB\n",
              256.0 / seconds, static_cast<double>(stats->bytes_forwarded.load()) / (1 << 20));
  // Datagrams the namespace's sockets had no room for: losses the circuit's QUIC had to repair.
  std::ifstream snmp("/proc/net/snmp");
  std::string line;
  std::vector<std::string> udp_lines;
  while (std::getline(snmp, line))
    if (line.rfind("Udp:", 0) == 0) udp_lines.push_back(line);
  if (udp_lines.size() >= 2) std::printf("%s\n%s\n", udp_lines[0].c_str(), udp_lines[1].c_str());
  circuit->reset();
  park_stop->stop();
  asio::co_spawn(runtime.executor(), engine::peer::stop_peer_node(node), asio::use_future).get();
  boost::system::error_code ignored;
  sink.close(ignored);
  return 0;
}
