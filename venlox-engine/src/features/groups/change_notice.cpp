/*
 * Tells a group's room that its membership data changed. A failed publish is logged and not
 * returned, so callers cannot take it for a failure of the change they already made.
 */
#include "venlox/engine/groups/change_notice.hpp"

#include "venlox/core/diag.hpp"
#include "venlox/engine/realtime/room_publish.hpp"

namespace venlox::engine::groups {

boost::asio::awaitable<void> notify_group_changed(std::shared_ptr<core::AppState> state, std::string group_id,
                                                  std::string_view action) {
  // Copied because the log line is written after the await, when the viewed text might be gone.
  const std::string action_text(action);
  auto event = realtime::membership_changed_event(group_id);
  auto publish_call = realtime::publish_room_event(std::move(state), group_id, std::move(event),
                                                   "publish_membership_changed");
  if (auto published = co_await std::move(publish_call); !published) {
    core::diag_logf("[realtime] {}: notify group {}: {}", action_text, group_id, published.error().display());
  }
}

}  // namespace venlox::engine::groups
