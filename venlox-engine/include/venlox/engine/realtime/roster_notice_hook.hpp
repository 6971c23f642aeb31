#pragma once
// How a group's room hears of a membership change this device committed (see
// mls/group_changes.hpp): a "roster_changed" notice with the epochs before and after goes
// into the conversation's room through the service's data relay.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "venlox/engine/mls/group_changes.hpp"

namespace venlox::engine::realtime {

// The roster_changed notice.
nlohmann::ordered_json roster_changed_notice(std::string_view conversation_id, std::uint64_t epoch_before,
                                             std::uint64_t epoch_after);

mls::GroupChangeHook roster_notice_hook();

}  // namespace venlox::engine::realtime
