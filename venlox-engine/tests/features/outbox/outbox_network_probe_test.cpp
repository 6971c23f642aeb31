// The network and power probe over /proc and /sys trees written for each case: the default
// route in either table, how its interface counts (wireless folder first, then cellular and
// tunnel names), what the power supplies say, and what an unreadable file means.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "venlox/engine/outbox/network_probe.hpp"

namespace venlox::engine::outbox {
namespace {

// The table's heading line, which the probe has to skip before it looks for routes.
constexpr const char* kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
const std::string kZero32(32, '0');

// Just the interface and the destination vary. The mask is zero in each line, so a case without a
// default route differs by its destination alone.
std::string v4_line(const std::string& iface, const std::string& dest) {
  return iface + "\t" + dest + "\t0100A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n";
}
// Addresses are 32 hex digits without colons, and the interface comes last instead of first. A
// default route needs both an all-zero destination and prefix 00: zeros with prefix 40 do not
// count.
std::string v6_line(const std::string& dest, const std::string& prefix, const std::string& iface) {
  return dest + " " + prefix + " " + kZero32 + " 00 " + kZero32 + " 00000400 00000001 00000000 00200200 " + iface +
         "\n";
}

struct Supply {
  std::string type;
  std::optional<std::string> online;  // none: no "online" file
};

// An absent file and an empty one are different cases: no IPv4 table leaves the online state
// unknown, while a table without a default route can mean offline.
struct Tree {
  std::optional<std::string> v4;  // none: no route file at all
  std::optional<std::string> v6;
  std::vector<std::string> wireless;              // interfaces with a wireless folder
  std::optional<std::map<std::string, Supply>> power;  // none: no power-supply folder
};

class outbox_network_probe : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Builds the tree of one case and returns its paths, also for files it left out, so that the
  // probe meets them as missing. The old tree goes first, or a route or supply of the previous
  // case would leak into this one.
  ProbePaths write(const Tree& tree) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "net");
    ProbePaths paths{.route = dir_ / "route", .ipv6_route = dir_ / "ipv6_route", .net_class = dir_ / "net",
                     .power_supply = dir_ / "power"};
    if (tree.v4) std::ofstream(paths.route) << *tree.v4;
    if (tree.v6) std::ofstream(paths.ipv6_route) << *tree.v6;
    for (const auto& name : tree.wireless) std::filesystem::create_directories(paths.net_class / name / "wireless");
    if (tree.power) {
      std::filesystem::create_directories(paths.power_supply);
      for (const auto& [name, supply] : *tree.power) {
        std::filesystem::create_directories(paths.power_supply / name);
        // The stream is a temporary, so the file is closed and complete at the end of the
        // statement, before the probe reads it. The line break must be trimmed by the reader.
        std::ofstream(paths.power_supply / name / "type") << supply.type << "\n";
        if (supply.online) std::ofstream(paths.power_supply / name / "online") << *supply.online << "\n";
      }
    }
    return paths;
  }
  // The process id keeps test processes that run at the same time out of each other's trees.
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() / ("venlox-probe-" + std::to_string(::getpid()));
};

TEST_F(outbox_network_probe, ReadsTheRouteItsNetworkAndThePowerFromTheTrees) {
  // An empty map still creates the power-supply folder. A folder without a battery counts as on
  // power, while a missing folder leaves it unknown.
  const std::map<std::string, Supply> mains = {};
  struct Case {
    const char* name;
    Tree tree;
    std::optional<std::string> iface;
    // Each of these is true, false or unknown, the last written as nullopt. A wired interface also
    // has on_wifi true; a modem name gives false unless a wireless folder overrules it, and a
    // tunnel gives unknown because its name does not tell what carries it.
    Tristate online, on_wifi, on_power;
  };
  const std::string header = kRouteHeader;
  // Two cases show how the tables combine. After the garbage line the IPv4 default on eth0 is no
  // longer seen, so enp1s0 from the IPv6 table is the answer. With the battery online at 1 and the
  // mains at 0 the result is off power, as the battery's own file does not count as a supply.
  const std::vector<Case> cases = {
      {"wired, no battery", {header + v4_line("enp3s0", "00000000"), "", {}, mains}, "enp3s0", true, true, true},
      {"wireless by its folder", {header + v4_line("wlan0", "00000000"), "", {"wlan0"}, mains}, "wlan0", true, true,
       true},
      {"a modem", {header + v4_line("wwan0", "00000000"), "", {}, mains}, "wwan0", true, false, true},
      {"a modem, upper case", {header + v4_line("RMNET_data0", "00000000"), "", {}, mains}, "RMNET_data0", true,
       false, true},
      {"a modem name with a wireless folder", {header + v4_line("wwan0", "00000000"), "", {"wwan0"}, mains}, "wwan0",
       true, true, true},
      {"a tunnel", {header + v4_line("tun0", "00000000"), "", {}, mains}, "tun0", true, std::nullopt, true},
      {"a wireguard tunnel", {header + v4_line("wg0", "00000000"), "", {}, mains}, "wg0", true, std::nullopt, true},
      {"a default destination in lower case hex", {header + v4_line("eth1", "0000a8c0") + v4_line("eth0", "00000000"),
                                                  "", {}, mains},
       "eth0", true, true, true},
      {"a short line ends the IPv4 search",
       {header + "garbage\n" + v4_line("eth0", "00000000"), v6_line(kZero32, "00", "enp1s0"), {}, mains}, "enp1s0",
       true, true, true},
      {"only an IPv6 default, after one on lo",
       {header, v6_line(kZero32, "00", "lo") + v6_line(kZero32, "00", "enp3s0"), {}, mains}, "enp3s0", true, true,
       true},
      {"an IPv6 route that is not the default",
       {header, v6_line("fe80" + std::string(28, '0'), "40", "eth0") + v6_line(kZero32, "40", "eth0"), {}, mains},
       std::nullopt, false, std::nullopt, true},
      {"no default route in either table",
       {header + v4_line("lo", "0000007F"), v6_line(kZero32, "00", "lo"), {}, mains}, std::nullopt, false,
       std::nullopt, true},
      {"no route table at all", {std::nullopt, v6_line(kZero32, "00", "enp3s0"), {}, mains}, "enp3s0", std::nullopt,
       true, true},
      {"a laptop on battery, mains off",
       {header + v4_line("eth0", "00000000"), "", {},
        std::map<std::string, Supply>{{"BAT0", {"Battery", "1"}}, {"AC", {"Mains", "0"}}}},
       "eth0", true, true, false},
      {"a laptop on mains",
       {header + v4_line("eth0", "00000000"), "", {},
        std::map<std::string, Supply>{{"BAT0", {" battery ", std::nullopt}}, {"AC", {"Mains", "1"}}}},
       "eth0", true, true, true},
      {"a battery and no supply", {header + v4_line("eth0", "00000000"), "", {},
                                   std::map<std::string, Supply>{{"BAT0", {"Battery", "1"}}}},
       "eth0", true, true, false},
      {"no power-supply folder", {header + v4_line("eth0", "00000000"), "", {}, std::nullopt}, "eth0", true, true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = probe_network_conditions(write(c.tree));
    EXPECT_EQ(found.default_interface, c.iface);
    EXPECT_EQ(online(found), c.online);
    // Holds for a known offline state alone. With no IPv4 table the state is unknown, which
    // compares unequal to false, so the probe must not report a missing route.
    EXPECT_EQ(has_no_default_route(found), c.online == Tristate(false));
    EXPECT_EQ(found.on_wifi, c.on_wifi);
    EXPECT_EQ(found.on_power, c.on_power);
  }
}

}  // namespace
}  // namespace venlox::engine::outbox
