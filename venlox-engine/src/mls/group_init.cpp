/*
 * Sets up a conversation's group at generation 0: it is created in the database, its group info is
 * uploaded, and the creation is announced. init_mls_group takes the state lock, then the group
 * lock, and create_first_group takes the database mutex inside both. A failed upload neither
 * undoes the group nor stops the announcement.
 */
#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/group_changes.hpp"
#include "venlox/engine/mls/group_creation.hpp"
#include "venlox/engine/mls/group_info_publication.hpp"
#include "venlox/engine/mls/group_lock.hpp"
#include "venlox/engine/mls/self_update.hpp"
#include "crash_point.hpp"

namespace venlox::engine::mls {

// True means the group info was uploaded, false that the group exists without the upload, and an
// error that creation did not go through. The state and group locks are not taken here;
// init_mls_group holds both around the call.
core::asio::awaitable<core::CoreResult<bool>> create_first_group(std::shared_ptr<core::AppState> state,
                                                                 std::string conversation_id, std::string user_id) {
  auto device = co_await state->ds().device_id.get();
  if (!device) co_return std::unexpected(core::CoreError::message("device_id not set"));
  {
    core::DatabaseSlot& slot = *state->db();
    // This turn has to end before publish_group_info, which locks the same mutex for its export.
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::NotSignedIn));
    auto created = create_mls_group(*slot.connection, state->ds().signers, conversation_id, 0, user_id, *device);
    if (!created) co_return std::unexpected(std::move(created.error()));
    // The creator's leaf is fresh: no rotation is due for a week.
    record_self_update(*slot.connection, conversation_id, 0);
  }
  crash_point("first_group:1");
  auto publish_call = publish_group_info(state, conversation_id);
  auto published = co_await std::move(publish_call);
  if (!published) {
    core::diag_logf("[mls] init_mls_group: publish_group_info failed (non-fatal): {}", published.error().display());
    co_return false;
  }
  co_return *published;
}

core::asio::awaitable<void> announce_group_created(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                                   std::string user_id) {
  auto telling = announce_group_change(
      std::move(state), GroupChange{.kind = GroupChangeKind::created, .conversation_id = std::move(conversation_id),
                                    .user_id = std::move(user_id)});
  co_await std::move(telling);
}

core::asio::awaitable<core::CoreResult<void>> init_mls_group(std::shared_ptr<core::AppState> state,
                                                             std::string conversation_id, std::string user_id) {
  // Tested before any lock is taken, so a device without an id fails early. create_first_group
  // fetches the id again because it needs the value.
  if (auto device = co_await state->ds().device_id.get(); !device) {
    co_return std::unexpected(core::CoreError::message("device_id not set"));
  }
  // Another process of this account never sees the conversation half set up: the state
  // lock covers the group's creation, its group info and the keys the hooks mint.
  auto state_lock_call = acquire_state_lock(*state);
  auto state_lock = co_await std::move(state_lock_call);
  if (!state_lock) co_return std::unexpected(std::move(state_lock.error()));
  {
    // The group lock ends with this block, before the announcement, while the state lock stays
    // held until the function returns.
    auto lock_call = with_group_lock(*state, conversation_id);
    auto lock = co_await std::move(lock_call);
    if (!lock) co_return std::unexpected(std::move(lock.error()));
    auto create_call = create_first_group(state, conversation_id, user_id);
    auto created = co_await std::move(create_call);
    // Only the error matters; a false value, meaning no upload, still leads to the announcement
    // and to success.
    if (!created) co_return std::unexpected(std::move(created.error()));
  }
  auto telling = announce_group_created(state, conversation_id, user_id);
  co_await std::move(telling);
  co_return core::CoreResult<void>{};
}

}  // namespace venlox::engine::mls
