/*
 * Tells a conversation's room about a membership change by building a notice with the epochs
 * before and after it and handing that to a background send. The hook is limited to
 * members_changed, so other kinds of group change send nothing from here.
 */
#include "venlox/engine/realtime/roster_notice_hook.hpp"

#include "venlox/core/ds/room_notices.hpp"
#include "venlox/engine/realtime/send_data.hpp"

namespace venlox::engine::realtime {

namespace {

boost::asio::awaitable<void> follow(std::shared_ptr<core::AppState> state, const mls::GroupChange& change) {
  // Only starts the send: the hook completes without waiting, and a failed send does not reach it.
  spawn_send_data_task(std::move(state), change.conversation_id,
                       roster_changed_notice(change.conversation_id, change.epoch_before, change.epoch_after));
  co_return;
}

}  // namespace

nlohmann::ordered_json roster_changed_notice(std::string_view conversation_id, std::uint64_t epoch_before,
                                             std::uint64_t epoch_after) {
  return api::to_wire_json(core::RosterChangedNotice{
      .conversation_id = std::string(conversation_id), .epoch_before = epoch_before, .epoch_after = epoch_after});
}

mls::GroupChangeHook roster_notice_hook() {
  return mls::GroupChangeHook{
      .name = "realtime roster notice", .kinds = {mls::GroupChangeKind::members_changed}, .action = follow};
}

}  // namespace venlox::engine::realtime
