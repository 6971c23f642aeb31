#pragma once
// Whether a server takes connections again: a TCP connection to it is opened and closed at
// once, nothing sent over it. A send that got no answer waits before it tries again; with
// this it notices the moment a server that was down is back.
#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace venlox::core::net {

// True when a TCP connection to host:port opens within `limit`; false when it is refused,
// cannot be routed, or does not open in time.
boost::asio::awaitable<bool> takes_connections(std::string host, std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace venlox::core::net
