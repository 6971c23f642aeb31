#include "venlox/engine/realtime/membership_sweep.hpp"

#include "venlox/core/diag.hpp"
#include "venlox/engine/ingest_run.hpp"
#include "venlox/engine/mls/group_drift.hpp"
#include "venlox/engine/mls/reconcile.hpp"

namespace venlox::engine::realtime {

boost::asio::awaitable<void> membership_sweep_task(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                                   std::string user_id, bool leave) {
  auto ingest_call = ingest_conversation_guarded(state, conversation_id, user_id, IngestContext{});
  if (auto ingested = co_await std::move(ingest_call); !ingested) {
    core::diag_logf("[mls] catch_up_mls_group for {}: {}", conversation_id, ingested.error().display());
  }
  if (!leave) co_return;
  auto drift_call = mls::check_group_drift(state, conversation_id, false);
  auto drift = co_await std::move(drift_call);
  if (!drift) {
    core::diag_logf("[mls] leave reconcile for {}: {}", conversation_id, drift.error().display());
    co_return;
  }
  if (*drift != mls::GroupDrift::StaleLeaf) co_return;
  core::diag_logf("[mls-sweep] {}: stale leaf in local tree \u2014 staging the remove/eviction reconcile", conversation_id);
  auto reconcile_call = mls::reconcile_with_retry(state, conversation_id, user_id);
  if (auto reconciled = co_await std::move(reconcile_call); !reconciled) {
    core::diag_logf("[mls] leave reconcile for {}: {}", conversation_id, reconciled.error().display());
  }
}

}  // namespace venlox::engine::realtime
