// Request latency on loopback against an in-process testbed, over HTTP/3 and over TCP
// (p50 and p99 as counters, in microseconds), and the delay before a request falls back
// to TCP when UDP is black-holed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "transport_harness.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace transport_bench {

namespace net = venlox::core::net;
using net::testing::TestbedServer;
using net::testing::TransportHarness;
using Clock = std::chrono::steady_clock;

namespace {

struct Setup {
  TestbedServer tb;
  TransportHarness harness{tb};
};

Setup& setup() {
  static Setup s;
  return s;
}

void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

// One GET with its body read whole; false when it failed or went the wrong way.
bool get_once(Setup& s, const std::shared_ptr<net::Http3Transport>& transport, const std::string& url,
              const net::SendOptions& options, std::string_view expected_version) {
  auto response = s.harness.send(transport, {.url = url}, options);
  if (!response || response->http_version != expected_version) return false;
  return !s.harness.body_of(*response).starts_with("error: ");
}

void request_latency(benchmark::State& state, bool http3) {
  Setup& s = setup();
  if (!s.harness.control("/_test/udp", R"({"drop":false})")) {
    state.SkipWithError("testbed control refused");
    return;
  }
  net::Http3Settings settings{.path_memory_file = s.tb.dir() / (http3 ? "h3-paths.json" : "tcp-paths.json"),
                              .http3_enabled = http3};
  auto transport = s.harness.make_transport(settings);
  const std::string url = s.tb.https_url("/v1/health");
  const net::SendOptions options{.label = "bench", .assume_h3 = true};
  const std::string_view version = http3 ? "HTTP/3" : "HTTP/1.1";
  // Warm up: the connection (QUIC, or TCP with TLS) is set up outside the measurement.
  for (int i = 0; i < 20 && !get_once(s, transport, url, options, version); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!get_once(s, transport, url, options, version)) {
      state.SkipWithError("request failed or took the other protocol");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report_percentiles(state, micros);
}

// Every iteration is a first request on a network with no verdict yet, UDP black-holed.
// Without early data the connect budget runs out, then the request goes over TCP. With
// early data (a session ticket from an earlier connection) the request goes out at once as
// 0-RTT and falls back only when the early data counts as refused, after the HTTP/3
// timeout (10 s in the program, 1 s here).
void fallback_delay(benchmark::State& state, bool early_data) {
  Setup& s = setup();
  const std::string url = s.tb.https_url("/v1/health");
  if (early_data) {  // a connection that leaves a session ticket behind
    auto transport = s.harness.make_transport({.path_memory_file = s.tb.dir() / "ticket-paths.json"});
    for (int i = 0; i < 20 && !get_once(s, transport, url, {.assume_h3 = true}, "HTTP/3"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (!s.harness.control("/_test/udp", R"({"drop":true})")) {
    state.SkipWithError("testbed control refused");
    return;
  }
  const net::SendOptions options{.label = "bench", .assume_h3 = true, .no_early_data = !early_data};
  std::vector<double> micros;
  for (auto _ : state) {
    // A path memory that is never written, so no broken verdict carries over.
    auto transport = s.harness.make_transport({.path_memory_file = s.tb.dir() / "unwritable" / "net-paths.json",
                                               .h3_timeout = std::chrono::milliseconds(1000)});
    const auto start = Clock::now();
    if (!get_once(s, transport, url, options, "HTTP/1.1")) {
      state.SkipWithError("fallback request failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report_percentiles(state, micros);
  (void)s.harness.control("/_test/udp", R"({"drop":false})");
}

}  // namespace

BENCHMARK_CAPTURE(request_latency, http3, true)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(request_latency, tcp, false)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(fallback_delay, first_contact, false)->UseRealTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fallback_delay, early_data, true)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace transport_bench
