/*
 * Checks conversations for drift, a bounded number at a time, and runs a reconcile for a group
 * that is not settled. An item first catches up on its group unless it is marked as a backstop,
 * then goes through the drift check. Errors of one item are logged and do not stop the others; the
 * shared counter tells how many reconciles went through.
 */
#include "venlox/engine/mls/group_sweep.hpp"

#include <fmt/core.h>

#include "venlox/core/diag.hpp"
#include "venlox/core/bounded_tasks.hpp"
#include "venlox/engine/mls/conversation_catch_up.hpp"
#include "venlox/engine/mls/group_drift.hpp"
#include "venlox/engine/mls/reconcile.hpp"

namespace venlox::engine::mls {

namespace {

namespace asio = boost::asio;

asio::awaitable<void> sweep_item(const SweepItem& item) {
  if (!item.backstop) {
    auto ingest_call = catch_up_mls_group(item.state, item.conversation_id, item.user_id);
    auto caught_up = co_await std::move(ingest_call);
    if (!caught_up) {
      // A failed catch-up is only logged; the drift check below still runs.
      core::diag_logf("{} catch_up_mls_group for {} {}: {}", item.tag, item.kind, item.conversation_id,
                      caught_up.error().display());
    }
  }
  auto sweep_call = sweep_and_reconcile(item.state, item.conversation_id, item.user_id);
  auto swept = co_await std::move(sweep_call);
  if (!swept) {
    core::diag_logf("{} reconcile backstop for {} {}: {}", item.tag, item.kind, item.conversation_id,
                    swept.error().display());
  } else if (*swept) {
    item.reconciled_count->fetch_add(1);
  }
}

}  // namespace

// Gives true after a reconcile has succeeded and false when the group was already settled, so the
// caller can count real work.
asio::awaitable<core::CoreResult<bool>> sweep_and_reconcile(std::shared_ptr<core::AppState> state,
                                                            std::string conversation_id, std::string user_id) {
  auto drift_call = check_group_drift(state, conversation_id, true);
  auto drift = co_await std::move(drift_call);
  if (!drift) co_return std::unexpected(std::move(drift.error()));
  if (*drift == GroupDrift::Settled) co_return false;
  core::diag_logf("[mls-sweep] {}: {} \u2014 staging a reconcile", conversation_id, group_drift_name(*drift));
  auto reconcile_call = reconcile_with_retry(state, std::move(conversation_id), std::move(user_id));
  auto reconciled = co_await std::move(reconcile_call);
  if (!reconciled) co_return std::unexpected(std::move(reconciled.error()));
  co_return true;
}

asio::awaitable<void> sweep_all_conversations(std::vector<SweepItem> items, std::size_t limit) {
  // Running items hold references into this vector, so it must be neither resized nor freed until
  // the awaited run ends.
  auto shared = std::make_shared<std::vector<SweepItem>>(std::move(items));
  auto run_call = core::run_bounded(shared->size(), limit, [shared](std::size_t index) { return sweep_item((*shared)[index]); });
  co_await std::move(run_call);
}

std::vector<DevicePair> other_registered_devices(const PairSet& pairs, const std::string& own_user_id,
                                                 const std::string& own_device_id) {
  std::vector<DevicePair> out;
  out.reserve(4);
  for (const auto& pair : pairs) {
    // Both ids must match to skip a pair: another device of the same user stays in, and so does an
    // equal device id under another user.
    if (pair.user_id == own_user_id && pair.device_id == own_device_id) continue;
    out.push_back(pair);
  }
  return out;
}

}  // namespace venlox::engine::mls
