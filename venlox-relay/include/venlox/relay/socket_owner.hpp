#pragma once
// Who owns the far end of a loopback TCP connection: the uid the kernel lists for that
// socket in /proc/net/tcp or /proc/net/tcp6. The SOCKS shim takes connections only from
// sockets of its own effective user, so no other local user can send traffic through this
// account's circuits.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>

namespace venlox::relay {

// The uid of the socket whose local address is `peer` and whose remote address is `ours`,
// found in the text of one of the two tables (IPv4 entries of "tcp", IPv6 entries of
// "tcp6", where an IPv4 peer may appear in its mapped form); none when no line is that
// socket or a line does not parse.
std::optional<uid_t> tcp_peer_owner(std::string_view table, bool ipv6_table, const boost::asio::ip::tcp::endpoint& peer,
                                    const boost::asio::ip::tcp::endpoint& ours);

// Reads a table's text ("tcp" or "tcp6"); none when it cannot be read.
using ProcTableReader = std::function<std::optional<std::string>(std::string_view name)>;
// The reader of the live tables under /proc/net.
ProcTableReader proc_net_reader();

// The owner from whichever table lists the socket (IPv4 first).
std::optional<uid_t> find_tcp_peer_owner(const ProcTableReader& read, const boost::asio::ip::tcp::endpoint& peer,
                                         const boost::asio::ip::tcp::endpoint& ours);

}  // namespace venlox::relay
