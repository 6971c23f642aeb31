/*
 * Supplies the invite commands with new ids and with the group upkeep that follows a membership
 * change. Neither helper keeps state between calls.
 */
#include "invite_support.hpp"

#include "venlox/api/ulid.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/conversation_catch_up.hpp"
#include "venlox/engine/mls/reconcile.hpp"

namespace venlox::engine::invites {

core::CoreResult<std::string> fresh_ulid() {
  auto ulid = api::new_ulid();
  if (!ulid) return std::unexpected(core::CoreError::crypto("no random bytes for a new id"));
  return std::move(*ulid);
}

// action is a view read again after each suspension, so pass a string literal or text that
// outlives the whole call.
boost::asio::awaitable<void> catch_up_and_reconcile(std::shared_ptr<core::AppState> state, std::string group_id,
                                                    std::string user_id, std::string_view action) {
  auto catch_up_call = mls::catch_up_mls_group(state, group_id, user_id);
  if (auto caught_up = co_await std::move(catch_up_call); !caught_up) {
    core::diag_logf("[mls] {}: catch_up_mls_group for {}: {}", action, group_id, caught_up.error().display());
  }
  // Runs even when the catch-up failed, and second so that it starts from whatever the catch-up
  // managed to apply.
  auto reconcile_call = mls::reconcile_with_retry(state, group_id, user_id);
  if (auto reconciled = co_await std::move(reconcile_call); !reconciled) {
    core::diag_logf("[mls] {}: reconcile for group {}: {}", action, group_id, reconciled.error().display());
  }
}

}  // namespace venlox::engine::invites
