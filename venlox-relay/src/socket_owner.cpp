#include "venlox/relay/socket_owner.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace venlox::relay {

namespace ip = boost::asio::ip;

namespace {

template <class T>
std::optional<T> parse_hex(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <class T>
std::optional<T> parse_proc_decimal(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The kernel prints each 32-bit word of the address as the number it is in memory, in the
// machine's own byte order; copying the number back gives the address bytes.
std::optional<std::array<std::uint8_t, 16>> parse_words(std::string_view hex, std::size_t words) {
  if (hex.size() != words * 8) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  for (std::size_t w = 0; w < words; ++w) {
    auto word = parse_hex<std::uint32_t>(hex.substr(w * 8, 8));
    if (!word) return std::nullopt;
    std::memcpy(out.data() + w * 4, &*word, 4);
  }
  return out;
}

// "ADDRESS:PORT" of one column.
std::optional<ip::tcp::endpoint> parse_column(std::string_view column, bool ipv6) {
  const auto colon = column.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto bytes = parse_words(column.substr(0, colon), ipv6 ? 4 : 1);
  auto port = parse_hex<std::uint16_t>(column.substr(colon + 1));
  if (!bytes || !port) return std::nullopt;
  if (ipv6) {
    ip::address_v6::bytes_type v6;
    std::copy_n(bytes->begin(), 16, v6.begin());
    return ip::tcp::endpoint(ip::address_v6(v6), *port);
  }
  ip::address_v4::bytes_type v4;
  std::copy_n(bytes->begin(), 4, v4.begin());
  return ip::tcp::endpoint(ip::address_v4(v4), *port);
}

// Both sides in the table's family: an IPv4 address is looked for in the IPv6 table in
// its mapped form.
ip::tcp::endpoint in_family(const ip::tcp::endpoint& endpoint, bool ipv6) {
  const auto address = endpoint.address();
  if (ipv6 && address.is_v4()) {
    return {ip::make_address_v6(ip::v4_mapped, address.to_v4()), endpoint.port()};
  }
  if (!ipv6 && address.is_v6() && address.to_v6().is_v4_mapped()) {
    return {ip::make_address_v4(ip::v4_mapped, address.to_v6()), endpoint.port()};
  }
  return endpoint;
}

}  // namespace

std::optional<uid_t> tcp_peer_owner(std::string_view table, bool ipv6_table, const ip::tcp::endpoint& peer,
                                    const ip::tcp::endpoint& ours) {
  const auto want_local = in_family(peer, ipv6_table);
  const auto want_remote = in_family(ours, ipv6_table);
  if (want_local.address().is_v6() != ipv6_table || want_remote.address().is_v6() != ipv6_table) return std::nullopt;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    auto local_endpoint = parse_column(local, ipv6_table);
    auto remote_endpoint = parse_column(remote, ipv6_table);
    if (!local_endpoint || !remote_endpoint) continue;
    if (*local_endpoint != want_local || *remote_endpoint != want_remote) continue;
    return parse_proc_decimal<uid_t>(uid);
  }
  return std::nullopt;
}

ProcTableReader proc_net_reader() {
  return [](std::string_view name) -> std::optional<std::string> {
    std::ifstream file("/proc/net/" + std::string(name));
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  };
}

std::optional<uid_t> find_tcp_peer_owner(const ProcTableReader& read, const ip::tcp::endpoint& peer,
                                         const ip::tcp::endpoint& ours) {
  for (const bool ipv6 : {false, true}) {
    auto table = read(ipv6 ? "tcp6" : "tcp");
    if (!table) continue;
    if (auto owner = tcp_peer_owner(*table, ipv6, peer, ours)) return owner;
  }
  return std::nullopt;
}

}  // namespace venlox::relay
