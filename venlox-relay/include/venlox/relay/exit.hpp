#pragma once
// Where a relay's `Connect` may lead: the exit allow list (host pattern and port rule per
// entry) and the TCP dial to the destination, with the operator's host overrides consulted
// before the system resolver.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace venlox::relay {

struct AllowEntry {
  enum class Host : std::uint8_t { Exact, Suffix, Any, Never };
  Host host = Host::Never;
  std::string text;                 // Exact: the host; Suffix: the ending, a dot first
  std::optional<std::uint16_t> port;  // none: any port
};

// ASCII letters compared without regard to case; a Suffix matches only a host at least as
// long as the suffix.
bool allow_entry_matches(const AllowEntry& entry, std::string_view host, std::uint16_t port);
// The host pattern alone, the port rule not consulted (the SOCKS shim's host list).
bool allow_entry_host_matches(const AllowEntry& entry, std::string_view host);
// True when some entry matches both host and port; false for an empty list.
bool exit_allowed(const std::vector<AllowEntry>& allowlist, std::string_view host, std::uint16_t port);

using HostOverrides = std::map<std::string, boost::asio::ip::address, std::less<>>;

// The override for exactly this host text, else the system resolver's answers in order; the
// first candidate that connects wins, otherwise the last error.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, std::error_code>> connect_exit(
    std::string host, std::uint16_t port, const HostOverrides& overrides);

}  // namespace venlox::relay
