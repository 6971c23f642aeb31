#pragma once
// Join links picked out of command-line arguments, and the summary the interface shows.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/commands/managed_slots.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/server/join_link.hpp"

namespace venlox::commands {

// The link as the server-connection code reads it (venlox/core/server/join_link.hpp).
using ParsedJoinLink = core::JoinLink;
using core::parse_join_link_text;

JoinLinkInfo join_link_info(const ParsedJoinLink& link);

// A command-line argument that is a join link in the "venlox://join/" form (prefix
// compared without regard to ASCII case), as the pending entry; nothing otherwise. A
// link with the prefix that does not parse is logged and passed over.
std::optional<ReceivedJoinLink> join_link_from_arg(std::string_view arg);

// The first argument, in order, that is a join link.
std::optional<ReceivedJoinLink> first_join_link(const std::vector<std::string>& args);

}  // namespace venlox::commands
