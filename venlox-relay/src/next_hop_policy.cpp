/*
 * Judges whether a relay may extend a connection to a given next hop. The address must be public
 * before the directory is looked at, so BadAddress is reported even when there is no directory.
 * After that the hop must appear in a directory that has not expired and must not be this relay
 * itself. The shared lock is held until the verdict is reached, because the entries are read in
 * place.
 */
#include "venlox/relay/next_hop_policy.hpp"

#include <algorithm>
#include <array>
#include <mutex>

namespace venlox::relay {

namespace {

bool in_v4(std::uint32_t address, std::uint32_t network, int prefix) {
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. With prefix 12,
  // 0xAC140101 masks to 0xAC100000 and so lies in that network.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == network;
}

// 0.0.0.0 alone is refused, not all of 0.0.0.0/8; 240.0.0.0/4 and 198.18.0.0/15 pass.
bool is_public_v4(const boost::asio::ip::address_v4& v4) {
  const std::uint32_t a = v4.to_uint();
  if (a == 0 || a == 0xFFFFFFFFu) return false;
  struct Range {
    std::uint32_t network;
    int prefix;
  };
  constexpr Range kRefused[] = {
      {0x0A000000u, 8},  {0x64400000u, 10}, {0x7F000000u, 8},  {0xA9FE0000u, 16},
      {0xAC100000u, 12}, {0xC0A80000u, 16}, {0xE0000000u, 4},
  };
  return std::none_of(std::begin(kRefused), std::end(kRefused),
                      [a](const Range& r) { return in_v4(a, r.network, r.prefix); });
}

bool is_public_v6(const boost::asio::ip::address_v6& v6) {
  const auto b = v6.to_bytes();
  if (v6.is_unspecified() || v6.is_loopback()) return false;
  // The mask drops the lowest bit, so first bytes 0xFC and 0xFD both match.
  if ((b[0] & 0xFE) == 0xFC) return false;                   // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;   // fe80::/10
  if (b[0] == 0xFF) return false;                            // ff00::/8
  // A mapped address reaches an IPv4 host, so it is held to the IPv4 rules; otherwise a private
  // IPv4 address could pass in IPv6 form.
  if (v6.is_v4_mapped()) return is_public_v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  return true;
}

}  // namespace

std::string_view next_hop_verdict_name(NextHopVerdict verdict) {
  // In the order of the enumerators, whose values are the index; at() throws on a value outside
  // the table.
  constexpr std::array<std::string_view, 5> kNames = {"Listed", "NoDirectory", "NotListed", "BadAddress",
                                                      "OwnAddress"};
  return kNames.at(static_cast<std::size_t>(verdict));
}

bool is_public_next_hop(const SocketAddress& address) {
  if (address.port() == 0) return false;
  const auto ip = address.address();
  return ip.is_v4() ? is_public_v4(ip.to_v4()) : is_public_v6(ip.to_v6());
}

NextHopVerdict next_hop_policy(const NextHopDirectory* directory, const SocketAddress& next_hop,
                               crypto::ByteView own_certificate, std::int64_t now) {
  if (!is_public_next_hop(next_hop)) return NextHopVerdict::BadAddress;
  if (directory == nullptr) return NextHopVerdict::NoDirectory;
  std::shared_lock read(directory->lock);
  if (!directory->entries || now >= directory->expires_at) return NextHopVerdict::NoDirectory;
  const auto& entries = *directory->entries;
  // An empty certificate must not be searched for: it would equal the first entry stored without
  // one and take that relay for our own.
  if (!own_certificate.empty()) {
    const auto own = std::find_if(entries.begin(), entries.end(), [&](const NextHop& hop) {
      return std::equal(hop.cert.begin(), hop.cert.end(), own_certificate.begin(), own_certificate.end());
    });
    // Checked before the listing, since our own address is normally in the directory too and would
    // otherwise come out as Listed.
    if (own != entries.end() && same_socket_address(own->addr, next_hop)) return NextHopVerdict::OwnAddress;
  }
  const bool listed = std::any_of(entries.begin(), entries.end(),
                                  [&](const NextHop& hop) { return same_socket_address(hop.addr, next_hop); });
  return listed ? NextHopVerdict::Listed : NextHopVerdict::NotListed;
}

}  // namespace venlox::relay
