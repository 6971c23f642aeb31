#pragma once
// Whether a relay may dial a requested next hop: a public unicast address with a port, of a
// relay its current directory lists, and not this relay itself.
#include <cstdint>
#include <string_view>

#include "venlox/crypto/bytes.hpp"
#include "venlox/relay/next_hop_directory.hpp"
#include "venlox/relay/socket_address.hpp"

namespace venlox::relay {

enum class NextHopVerdict : std::uint8_t { Listed = 0, NoDirectory = 1, NotListed = 2, BadAddress = 3, OwnAddress = 4 };
std::string_view next_hop_verdict_name(NextHopVerdict verdict);

// A port other than 0 and an address outside the private, loopback, link-local, shared,
// multicast and unspecified ranges (an IPv4-mapped IPv6 address by its IPv4 part).
bool is_public_next_hop(const SocketAddress& address);

// Only Listed lets the caller dial. `directory` may be null.
NextHopVerdict next_hop_policy(const NextHopDirectory* directory, const SocketAddress& next_hop,
                               crypto::ByteView own_certificate, std::int64_t now);

}  // namespace venlox::relay
