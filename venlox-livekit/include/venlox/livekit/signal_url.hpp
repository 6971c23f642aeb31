#pragma once
// The signalling address of a room server: ws:// or wss:// only, the room path and the token.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace venlox::livekit {

struct SignalTarget {
  bool tls = true;
  std::string host;  // without the brackets of an IPv6 literal
  std::uint16_t port = 443;
  std::string target;  // path and query, starting with '/'
};

// Parses a ws:// or wss:// address (surrounding white space removed) into where to connect.
std::expected<SignalTarget, std::string> parse_signal_address(std::string_view address);

// The join address: the server's address with "/rtc" appended to its path and the access
// token as the query (percent-encoded).
std::expected<SignalTarget, std::string> signal_join_target(std::string_view server_url, std::string_view token);

// Whether the address names this machine (127.0.0.0/8, ::1 or "localhost"): such a room
// server is reached over loopback candidates only.
bool loopback_address(std::string_view address);

}  // namespace venlox::livekit
