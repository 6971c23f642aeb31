#pragma once
// A program run's peer engine over a machine written for the test: its route table, network
// interfaces and power supplies as the probe reads them, and every event its notifier hears.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "scratch_dir.hpp"
#include "venlox/engine/peer/peer_engine.hpp"

namespace venlox::engine::peer {

// One machine's /proc and /sys as the probe reads them.
struct Machine {
  std::string route;  // the interface of the IPv4 default route; empty: loopback only
  bool wireless = false;
  std::optional<std::map<std::string, std::pair<std::string, std::string>>> power = std::map<std::string, std::pair<std::string, std::string>>{};
};

// Writes `m` under `dir` (replacing what was there) and answers where the probe finds it.
inline outbox::ProbePaths write_machine(const std::filesystem::path& dir, const Machine& m) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "net");
  std::ofstream route(dir / "route");
  route << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  if (m.route.empty()) route << "lo\t0000007F\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n";
  else route << m.route << "\t00000000\t0100A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n";
  std::ofstream(dir / "ipv6_route");
  if (m.wireless) std::filesystem::create_directories(dir / "net" / m.route / "wireless");
  if (m.power) {
    std::filesystem::create_directories(dir / "power");
    for (const auto& [name, supply] : *m.power) {
      std::filesystem::create_directories(dir / "power" / name);
      std::ofstream(dir / "power" / name / "type") << supply.first;
      std::ofstream(dir / "power" / name / "online") << supply.second;
    }
  }
  return {.route = dir / "route", .ipv6_route = dir / "ipv6_route", .net_class = dir / "net", .power_supply = dir / "power"};
}

class PeerEngineTest : public ::testing::Test {
 protected:
  PeerEngineTest() : runtime_(2, 1), process_(runtime_) {}
  void SetUp() override {
    engine_ = ensure_peer_engine(process_);
    install_status_notifier(*engine_, [this](const RelayServingStatus& status) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      events_.push_back(status);
      return {};
    });
  }
  void machine(const Machine& m) { set_probe_paths(*engine_, write_machine(dir_, m)); }
  RelayServingStatus apply(std::optional<RelayServingConfig> config) {
    return boost::asio::co_spawn(runtime_.executor(), apply_relay_serving(engine_, config), boost::asio::use_future)
        .get();
  }
  std::vector<RelayServingStatus> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  core::Runtime runtime_;
  core::ProcessContext process_;
  std::shared_ptr<PeerEngine> engine_;
  std::filesystem::path dir_ = venlox::testing::scratch_dir("peer", "machine");
  std::mutex mutex_;
  std::vector<RelayServingStatus> events_;
};

using PeerEngineApply = PeerEngineTest;

}  // namespace venlox::engine::peer
