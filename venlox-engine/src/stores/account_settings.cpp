/*
 * Turns the notification content setting into its text name and reads it from ui_state.
 */
#include "venlox/engine/account/notification_content.hpp"

namespace venlox::engine {

std::string_view notification_content_name(NotificationContent content) {
  switch (content) {
    case NotificationContent::name:
      return "name";
    case NotificationContent::none:
      return "none";
    // Leaves the switch so that a value outside the enumerators also ends up as "full".
    case NotificationContent::full:
      break;
  }
  return "full";
}

NotificationContent read_notification_content(core::db::Connection& conn) {
  auto stmt = conn.prepare("SELECT value FROM ui_state WHERE key = ?1", {core::db::SqlValue(std::string_view("notification_content"))});
  // A failed query, a missing row and an unknown text all give full, so the caller cannot tell an
  // error from a stored choice.
  if (!stmt) return NotificationContent::full;
  auto row = stmt->step();
  if (!row || !*row) return NotificationContent::full;
  auto value = stmt->text(0);
  if (!value) return NotificationContent::full;
  if (*value == "name") return NotificationContent::name;
  if (*value == "none") return NotificationContent::none;
  return NotificationContent::full;
}

}  // namespace venlox::engine
