#pragma once
// Join links: the text an administrator hands out to bring a user onto a server. This
// module reads the link and picks join links out of command-line arguments; the server
// choice that acts on a link lives with the server-connection code.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/commands/managed_slots.hpp"
#include "venlox/core/error.hpp"

namespace venlox::commands {

struct ParsedJoinLink {
  std::string server_address;  // normalised origin, "https://host[:port]"
  std::array<std::uint8_t, 32> identity_digest{};
  std::optional<std::array<std::uint8_t, 32>> certificate_pin;
  std::optional<std::vector<std::uint8_t>> signup_pass;  // 16 to 64 bytes
};

// "venlox://join/<host>#<payload>" or "https://<host>/join#<payload>"; every refusal is
// the coded error join_link_invalid.
core::CoreResult<ParsedJoinLink> parse_join_link_text(std::string_view text);

// A server address as an origin: https (http only for a loopback host), no user, no
// password, no path beyond "/", no query, no fragment. Refusals: server_address_invalid.
core::CoreResult<std::string> normalize_server_address(std::string_view text);

JoinLinkInfo join_link_info(const ParsedJoinLink& link);

// A command-line argument that is a join link in the "venlox://join/" form (prefix
// compared without regard to ASCII case), as the pending entry; nothing otherwise. A
// link with the prefix that does not parse is logged and passed over.
std::optional<ReceivedJoinLink> join_link_from_arg(std::string_view arg);

// The first argument, in order, that is a join link.
std::optional<ReceivedJoinLink> first_join_link(const std::vector<std::string>& args);

}  // namespace venlox::commands
