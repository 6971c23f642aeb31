/*
 * Reads the system's route tables, network class directory and power supply directory to judge
 * what kind of connection and power the device has. The default route gives an interface name,
 * that name decides whether the link counts as unmetered, and the power supplies are looked at
 * independently. An empty Tristate means the answer is unknown, which callers must keep apart from
 * false. All locations come in through ProbePaths, and read failures become missing or unknown
 * answers instead of errors.
 */
#include "venlox/engine/outbox/network_probe.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace venlox::engine::outbox {

namespace {

std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(std::move(f));
  return out;
}

// Touches A to Z only, so the result does not depend on the locale.
std::string lower_ascii(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

// The whole file, or an empty text when it cannot be read.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Takes the first default route in file order and does not compare metrics. A line with fewer than
// two fields ends the search without a result.
std::optional<std::string> ipv4_default(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);  // the column header
  while (std::getline(in, line)) {
    auto f = fields(line);
    if (f.size() < 2) return std::nullopt;
    if (lower_ascii(f[1]) == "00000000") return f[0];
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
    // A default route needs both an all-zero destination and prefix length 00, since an all-zero
    // address with a longer prefix is a narrower route. The interface name is the last field, and
    // entries on lo are passed over because loopback leads nowhere.
    const bool all_zero = f[0].find_first_not_of('0') == std::string::npos;
    if (all_zero && f[1] == "00" && f.back() != "lo") return f.back();
  }
  return std::nullopt;
}

// Matched against the lowercased name, so new entries must be lowercase.
constexpr std::array<std::string_view, 7> kCellularPrefixes = {"wwan", "wwp", "rmnet", "ppp", "qmi", "pdp_ip", "ccmni"};
constexpr std::array<std::string_view, 6> kTunnelPrefixes = {"tun", "tap", "wg", "utun", "ipsec", "gpd"};

Tristate unmetered(const ProbePaths& paths, const std::string& name) {
  std::error_code ec;
  // Anything at that path marks a wireless device, whatever its name looks like.
  if (std::filesystem::symlink_status(paths.net_class / name / "wireless", ec).type() !=
      std::filesystem::file_type::not_found && !ec)
    return true;
  const std::string lower = lower_ascii(name);
  const auto starts = [&](std::string_view prefix) { return lower.starts_with(prefix); };
  if (std::ranges::any_of(kCellularPrefixes, starts)) return false;
  // A tunnel's name says nothing about the link beneath it, so the answer stays unknown. For
  // example, wwan0 gives false, wg0 gives unknown and eth0 falls through to true.
  if (std::ranges::any_of(kTunnelPrefixes, starts)) return std::nullopt;
  return true;
}

Tristate external_power(const ProbePaths& paths) {
  std::error_code ec;
  std::filesystem::directory_iterator it(paths.power_supply, ec);
  if (ec) return std::nullopt;
  bool battery = false;
  bool supply_online = false;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto entry = it->path();
    if (lower_ascii(trimmed(file_text(entry / "type"))) == "battery") {
      battery = true;  // a battery's own charge state is not what decides
      continue;
    }
    if (trimmed(file_text(entry / "online")) == "1") supply_online = true;
  }
  // Without a battery the device must be on external power. With one, some other supply has to
  // report online: battery plus an adapter at 1 gives true, battery plus an adapter at 0 gives
  // false.
  return !battery || supply_online;
}

}  // namespace

NetworkConditions probe_network_conditions(const ProbePaths& paths) {
  NetworkConditions out;
  out.default_interface = ipv4_default(paths.route);
  if (!out.default_interface) out.default_interface = ipv6_default(paths.ipv6_route);
  std::error_code ec;
  // Looks at the IPv4 table itself to tell an absent file from one without a default route.
  // Missing is therefore reported even if the IPv6 table supplied an interface.
  const auto route_status = std::filesystem::status(paths.route, ec);
  if (ec || route_status.type() == std::filesystem::file_type::not_found) {
    out.route_table = RouteTable::Missing;
  } else {
    out.route_table = out.default_interface ? RouteTable::Found : RouteTable::None;
  }
  if (out.default_interface) out.on_wifi = unmetered(paths, *out.default_interface);
  out.on_power = external_power(paths);
  return out;
}

}  // namespace venlox::engine::outbox
