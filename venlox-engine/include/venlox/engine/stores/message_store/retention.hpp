#pragma once
// The retention limit over the messages: what the user chose to keep on this device.
#include <cstdint>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"

namespace venlox::engine::message_store {

// Deletes the delivered messages (and the parked changes) older than the retention setting
// (ui_state.message_retention_days; nothing when it is off or does not parse); the number of
// messages deleted, logged "[db] retention (<days> days) removed <n> message(s) from this
// device" when any went. An unsent message stays whatever its age.
core::CoreResult<std::int64_t> apply_message_retention(core::db::Connection& db);

}  // namespace venlox::engine::message_store
