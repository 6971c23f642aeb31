// The default-route probe over route tables written for the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "venlox/engine/outbox/network_probe.hpp"

namespace venlox::engine::outbox {
namespace {

constexpr const char* kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
const std::string kZero32(32, '0');

std::string v6_line(const std::string& dest, const std::string& prefix, const std::string& iface) {
  return dest + " " + prefix + " " + kZero32 + " 00 " + kZero32 + " 00000400 00000001 00000000 00200200 " + iface +
         "\n";
}

TEST(outbox_network_probe, FindsTheDefaultRouteInEitherTable) {
  const auto dir = std::filesystem::temp_directory_path() / ("venlox-probe-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "net" / "wlan0" / "wireless");
  struct Case {
    const char* name;
    std::optional<std::string> v4;  // none: no route file at all
    std::string v6;
    RouteTable table;
    std::optional<std::string> iface;
  };
  const std::vector<Case> cases = {
      {"v4 default", std::string(kRouteHeader) + "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n" +
                         "wlan0\t00000000\t0100A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n",
       "", RouteTable::Found, "wlan0"},
      {"v6 default only", std::string(kRouteHeader), v6_line(kZero32, "00", "lo") + v6_line(kZero32, "00", "enp3s0"),
       RouteTable::Found, "enp3s0"},
      {"loopback only", std::string(kRouteHeader) + "lo\t0000007F\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n",
       v6_line(kZero32, "00", "lo") + v6_line("fe80" + std::string(28, '0'), "40", "eth0"), RouteTable::None,
       std::nullopt},
      {"no route table", std::nullopt, "", RouteTable::Missing, std::nullopt},
  };
  for (const auto& c : cases) {
    ProbePaths paths{.route = dir / "route",
                     .ipv6_route = dir / "ipv6_route",
                     .net_class = dir / "net",
                     .power_supply = dir / "power"};
    std::filesystem::remove(paths.route);
    if (c.v4) std::ofstream(paths.route) << *c.v4;
    std::ofstream(paths.ipv6_route) << c.v6;
    const auto found = probe_network_conditions(paths);
    EXPECT_EQ(found.route_table, c.table) << c.name;
    EXPECT_EQ(found.default_interface, c.iface) << c.name;
    EXPECT_EQ(has_no_default_route(found), c.table == RouteTable::None) << c.name;
    if (c.iface == "wlan0") {
      EXPECT_EQ(found.interface_kind, "wifi") << "it has a wireless folder";
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace venlox::engine::outbox
