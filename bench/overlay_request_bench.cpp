// One signed delivery-service read (the user's devices) against the in-process testbed,
// direct and through the overlay in strict mode: four relay programs inside the relay
// namespace, listed in a testbed program's signed directory. Reports the p50 of each and
// what the overlay adds (goal: under 40 ms). The program re-runs itself under the namespace
// launcher.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "bench_signed_in.hpp"
#include "relay_fleet.hpp"
#include "relay_namespace.hpp"
#include "venlox/core/ds/account_calls.hpp"
#include "venlox/engine/overlay/overlay_mode.hpp"

namespace {

using namespace venlox;

constexpr int kReads = 60;
constexpr int kWarmUp = 5;

double p50(std::vector<double> millis) {
  std::sort(millis.begin(), millis.end());
  return millis[millis.size() / 2];
}

// The p50 of `kReads` reads after `kWarmUp` that are not counted; none when a read fails.
std::optional<double> read_p50(bench::SignedInBenchSession& bench) {
  std::vector<double> millis;
  for (int i = 0; i < kWarmUp + kReads; ++i) {
    const auto started = std::chrono::steady_clock::now();
    auto devices = bench.run(core::ds_read_devices(bench.session->state_handle(), core::DevicesQuery{}));
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (!devices) {
      std::fprintf(stderr, "overlay_request_bench: read failed: %s\n", devices.error().display().c_str());
      return std::nullopt;
    }
    if (i >= kWarmUp) millis.push_back(took);
  }
  return p50(std::move(millis));
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::relay_namespace_addresses())
    return bench::rerun_in_relay_namespace("overlay_request_bench", VENLOX_NETNS_LAUNCHER, argc, argv);

  const auto root = std::filesystem::temp_directory_path() / ("venlox-overlay-bench-" + std::to_string(::getpid()));
  std::optional<testing::TestbedProgram> directory_host;
  directory_host.emplace(VENLOX_TESTBED_PROGRAM, root / "directory-host");
  std::optional<testing::RelayFleet> fleet;
  fleet.emplace(VENLOX_RELAY_PROGRAM, root / "relays");
  for (int i = 2; i <= 5; ++i) {
    fleet->start(fmt::format("198.18.0.{}:4433", i), {"--directory", directory_host->directory_url(), "--directory-key",
                                                      directory_host->relay_directory_key(), "--exit-allow", "127.0.0.1"});
  }
  if (fleet->register_relays(*directory_host, {0, 1, 2, 3}).status != 200) {
    std::fprintf(stderr, "overlay_request_bench: the directory host refused the relays\n");
    return 1;
  }
  for (std::size_t i = 0; i < 4; ++i) fleet->restart(i);

  int status = 0;
  {
    bench::SignedInBenchSession bench("overlay-request", 2, 2, [&](bench::BenchSession&, core::AppConfig& config) {
      config.relay_directory_url = directory_host->directory_url();
      config.relay_directory_key = directory_host->relay_directory_key();
    });
    bench.sign_in();
    const auto direct = read_p50(bench);
    auto started = bench.run(engine::overlay::set_overlay_mode(bench.session->state_handle(), "strict"));
    if (!started) std::fprintf(stderr, "overlay_request_bench: strict start failed: %s\n", started.error().display().c_str());
    // The relays pass their first directory read a moment after their restart: the first
    // circuit is tried until one carries a read.
    std::optional<double> overlay;
    for (int attempt = 0; attempt < 30 && !overlay && started; ++attempt) overlay = read_p50(bench);
    if (direct && overlay) {
      std::printf("signed read p50: direct %.2f ms, strict overlay %.2f ms, added %.2f ms (goal: under 40 ms)\n", *direct,
                  *overlay, *overlay - *direct);
    } else {
      status = 1;
    }
  }
  fleet.reset();
  directory_host.reset();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return status;
}
