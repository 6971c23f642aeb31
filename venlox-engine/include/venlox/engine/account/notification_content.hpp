#pragma once
// Which notification content the user allows: the whole message, the sender's name only,
// or nothing. Kept in the account database's ui_state under "notification_content".
#include <string_view>

#include "venlox/core/db/sqlite.hpp"

namespace venlox::engine {

enum class NotificationContent { full, name, none };

std::string_view notification_content_name(NotificationContent content);

// "full", "name" or "none" exactly; anything else, no row, a value that is not text and any
// database error give full.
NotificationContent read_notification_content(core::db::Connection& conn);

}  // namespace venlox::engine
