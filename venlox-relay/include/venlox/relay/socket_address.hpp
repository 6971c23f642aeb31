#pragma once
// Relay addresses as the directory writes them: a numeric IPv4 address or a bracketed IPv6
// literal, then a port. Host names are never resolved here.
#include <optional>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

namespace venlox::relay {

using SocketAddress = boost::asio::ip::udp::endpoint;

// "192.0.2.1:443", "[2001:db8::1]:443", "[fe80::1%2]:443"; anything else gives none.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// Family, address and port; for IPv6 also the flow label and the scope id.
bool same_socket_address(const SocketAddress& a, const SocketAddress& b);

}  // namespace venlox::relay
