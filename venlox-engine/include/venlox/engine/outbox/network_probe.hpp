#pragma once
// The machine's network and power as the kernel shows them in /proc and /sys: the interface
// of the default route, whether that network counts as unmetered, whether the machine runs
// on external power, and whether it is online at all. The outbox retries a failed send only
// while a default route exists (with none, a retry cannot succeed until the network comes
// back, and the drain after reconnecting sends the row); relay serving also asks the other
// two before it offers this device's bandwidth to others.
#include <filesystem>
#include <optional>
#include <string>

namespace venlox::engine::outbox {

// Yes, no, or none when the files do not say.
using Tristate = std::optional<bool>;

// Missing: /proc/net/route could not be examined (online unknown); Found: a default route
// in either table (online); None: the table was read and neither holds one (offline).
enum class RouteTable : unsigned char { Missing, Found, None };

struct NetworkConditions {
  RouteTable route_table = RouteTable::Missing;
  std::optional<std::string> default_interface;
  // The default route's network counts as unmetered: a wireless or wired interface, or any
  // that is neither cellular nor a tunnel; no for cellular; none for a tunnel or no route.
  Tristate on_wifi;
  // External power: no battery, or an online non-battery supply; none when the
  // power-supply folder cannot be listed.
  Tristate on_power;
};

struct ProbePaths {
  std::filesystem::path route = "/proc/net/route";
  std::filesystem::path ipv6_route = "/proc/net/ipv6_route";
  std::filesystem::path net_class = "/sys/class/net";
  std::filesystem::path power_supply = "/sys/class/power_supply";
};

// The first IPv4 route with destination "00000000", else the first IPv6 route whose
// destination is all zeros with prefix length "00" on an interface other than "lo". Reads
// files only and never fails: whatever cannot be read counts as not saying.
NetworkConditions probe_network_conditions(const ProbePaths& paths = {});

inline Tristate online(const NetworkConditions& conditions) {
  if (conditions.route_table == RouteTable::Missing) return std::nullopt;
  return conditions.route_table == RouteTable::Found;
}

// The retry rule: no network only when the table was read and has no default route.
inline bool has_no_default_route(const NetworkConditions& conditions) {
  return conditions.route_table == RouteTable::None;
}

}  // namespace venlox::engine::outbox
