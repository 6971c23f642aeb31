#include "venlox/engine/outbox/network_probe.hpp"

#include <fstream>
#include <sstream>
#include <vector>

namespace venlox::engine::outbox {

namespace {

std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(std::move(f));
  return out;
}

std::optional<std::string> ipv4_default(std::ifstream& in) {
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    auto f = fields(line);
    if (f.size() >= 2 && f[1] == "00000000") return f[0];
  }
  return std::nullopt;
}

std::optional<std::string> ipv6_default(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    auto f = fields(line);
    if (f.size() < 10) continue;
    if (f[0] == std::string(32, '0') && f[1] == "00" && f[9] != "lo") return f[9];
  }
  return std::nullopt;
}

std::string interface_kind(const ProbePaths& paths, const std::string& name) {
  std::error_code ec;
  if (std::filesystem::exists(paths.net_class / name / "wireless", ec)) return "wifi";
  if (name == "lo") return "loopback";
  if (name.starts_with("wl")) return "wifi";
  if (name.starts_with("en") || name.starts_with("eth")) return "ethernet";
  if (name.starts_with("ww") || name.starts_with("rmnet")) return "cellular";
  return "other";
}

std::optional<bool> on_battery(const ProbePaths& paths) {
  std::error_code ec;
  std::optional<bool> answer;
  for (std::filesystem::directory_iterator it(paths.power_supply, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream status(it->path() / "status");
    std::string value;
    if (!(status >> value)) continue;
    if (value == "Discharging") return true;
    answer = false;
  }
  return answer;
}

}  // namespace

NetworkConditions probe_network_conditions(const ProbePaths& paths) {
  NetworkConditions out;
  std::ifstream route(paths.route);
  if (!route) {
    out.route_table = RouteTable::Missing;
  } else {
    out.default_interface = ipv4_default(route);
    if (!out.default_interface) out.default_interface = ipv6_default(paths.ipv6_route);
    out.route_table = out.default_interface ? RouteTable::Found : RouteTable::None;
  }
  if (out.default_interface) out.interface_kind = interface_kind(paths, *out.default_interface);
  out.on_battery = on_battery(paths);
  return out;
}

}  // namespace venlox::engine::outbox
