/*
 * Lists the background work the engine starts on unlock and installs that list in the state's
 * unlock tasks.
 */
#include "venlox/engine/unlock_task_list.hpp"

#include "venlox/engine/groups/groups.hpp"
#include "venlox/engine/history_transfer/transfer_store.hpp"
#include "venlox/engine/messages/attachment_refs.hpp"
#include "venlox/engine/outbox/outbox_flush.hpp"

namespace venlox::engine {

// Each entry pairs a label with a callback that starts the work. The callbacks capture nothing and
// take the state as an argument, so the list itself keeps no state alive. Only the attachment
// entry uses the user id.
std::vector<pin::UnlockTask> engine_unlock_tasks() {
  using State = std::shared_ptr<core::AppState>;
  return {
      {"attachment references",
       [](const State& state, const std::string& user_id) { messages::spawn_attachment_ref_backfill(state, user_id); }},
      {"outbox", [](const State& state, const std::string&) { outbox::drain_outbox(state); }},
      {"group creations", [](const State& state, const std::string&) { groups::spawn_settle_unfinished_creations(state); }},
      {"history transfers", [](const State& state, const std::string&) { history_transfer::spawn_transfer_prune(state); }},
  };
}

void install_unlock_tasks(core::AppState& state) { (void)pin::unlock_tasks(state)->install(engine_unlock_tasks()); }

}  // namespace venlox::engine
