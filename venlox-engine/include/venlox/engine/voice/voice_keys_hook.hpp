#pragma once
// How a call's frame keys follow its conversation's group (see mls/group_changes.hpp): every
// time the group reaches a newer epoch, the call keyed by the conversation, if any, moves to
// the key exported at that epoch.
#include "venlox/engine/mls/group_changes.hpp"

namespace venlox::engine::voice {

mls::GroupChangeHook voice_keys_hook();

}  // namespace venlox::engine::voice
