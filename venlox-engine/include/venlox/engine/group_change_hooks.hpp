#pragma once
// What happens when a group moves on, in one place. A session's set-up fills its list of
// group-change hooks (mls/group_changes.hpp) here, and the order written below is the order
// the features are told in:
//
//   1. voice frame keys        epoch_advanced: a call in the conversation moves to the new key
//   2. pin key                 created: mint; joined: adopt; epoch_advanced, caught_up: re-wrap
//   3. file keys               created: mint; joined: adopt; epoch_advanced, caught_up: owed
//                              rotation and re-wrap; members_changed with removals: rotation
//   4. contact keys            roster_read: check and pin the other members' account keys
//   5. realtime roster notice  members_changed: "roster_changed" into the conversation's room
//
// The voice key goes first, so a call hears the others again as soon as it can; the pin key
// goes before the file keys, and the file keys' rotation after a removal before the room is
// told. Beside the hooks, the services the MLS code borrows from the engine: the envelopes a
// merge opens first (before_merge.hpp), the guarded ingest (ingest_run.hpp) and this
// device's own account key.
#include "venlox/core/state.hpp"
#include "venlox/engine/mls/group_changes.hpp"

namespace venlox::engine {

// The hooks in the order above and the engine's services.
mls::GroupChangeTable engine_group_change_table();

// Fills the session's hook list and services, once; a second call changes nothing.
void install_group_change_hooks(core::AppState& state);

}  // namespace venlox::engine
