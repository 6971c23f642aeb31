#pragma once
// What an unlock sets going, in one place. A session's set-up fills its list of unlock tasks
// (pin/unlock_tasks.hpp) here, in the order they start:
//
//   1. attachment references   register what older sent messages refer to
//   2. outbox                  send what this device still owes
//   3. group creations         finish or undo those an earlier run left unfinished
//   4. history transfers       prune those that ended long ago; the open ones resume
#include "venlox/core/state.hpp"
#include "venlox/engine/pin/unlock_tasks.hpp"

namespace venlox::engine {

std::vector<pin::UnlockTask> engine_unlock_tasks();

// Fills the session's list, once; a second call changes nothing.
void install_unlock_tasks(core::AppState& state);

}  // namespace venlox::engine
