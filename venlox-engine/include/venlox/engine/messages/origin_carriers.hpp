#pragma once
// Who may send a message that names another author (an origin): a group's admins, whose
// imports carry the authors of the history they bring in, and the group's bot members,
// among them the bridge that forwards messages from outside. Anyone else's origin is
// dropped when the message is stored, so no member can post under another's name.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/ds/wire_records.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::messages {

struct OriginCarriers {
  std::unordered_set<std::string> admins;
  std::unordered_set<std::string> bots;
};

// The admins (role exactly "admin") and the bot members of a group's roster.
OriginCarriers origin_carriers_of(const std::vector<core::GroupMemberWire>& members);

// Whether `sender` may carry an origin; nobody may without carriers (a direct conversation,
// or a group whose roster could not be read).
bool may_carry_origin(const OriginCarriers* carriers, std::string_view sender);

// The group's carriers as the service's roster names them now, read once for a pass that
// opens the group's messages. None when the roster does not read (logged), so that a pass
// goes on and only the origins are dropped.
boost::asio::awaitable<std::shared_ptr<const OriginCarriers>> read_origin_carriers(std::shared_ptr<core::AppState> state,
                                                                                  std::string group_id,
                                                                                  std::string user_id);

}  // namespace venlox::engine::messages
