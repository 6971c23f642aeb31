#pragma once
// Whether this machine has a default route, read from the kernel's route tables. The
// outbox retries a failed send only while there is one: with no route, a retry cannot
// succeed until the network comes back, and the drain after reconnecting sends the row.
#include <filesystem>
#include <optional>
#include <string>

namespace venlox::engine::outbox {

enum class RouteTable : unsigned char { Missing, Found, None };

struct NetworkConditions {
  RouteTable route_table = RouteTable::Missing;
  std::optional<std::string> default_interface;
  // "wifi", "ethernet", "cellular", "loopback" or "other"; none without a default interface.
  std::optional<std::string> interface_kind;
  // Whether a power supply reports "Discharging"; none when nothing says.
  std::optional<bool> on_battery;
};

struct ProbePaths {
  std::filesystem::path route = "/proc/net/route";
  std::filesystem::path ipv6_route = "/proc/net/ipv6_route";
  std::filesystem::path net_class = "/sys/class/net";
  std::filesystem::path power_supply = "/sys/class/power_supply";
};

// The first IPv4 route with destination "00000000", else the first IPv6 route with an
// all-zero destination, prefix length "00" and an interface other than "lo".
NetworkConditions probe_network_conditions(const ProbePaths& paths = {});

// The retry rule: no network only when the table was read and has no default route.
inline bool has_no_default_route(const NetworkConditions& conditions) {
  return conditions.route_table == RouteTable::None;
}

}  // namespace venlox::engine::outbox
