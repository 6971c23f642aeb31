#pragma once
// How the pin key follows its conversation's group (see mls/group_changes.hpp): its creator
// mints it, a device that joins adopts the service's copy, and whenever the group has moved
// on (or was caught up) a device whose wrap is behind wraps it again.
#include "venlox/engine/mls/group_changes.hpp"

namespace venlox::engine::pinned_messages {

mls::GroupChangeHook pin_key_hook();

}  // namespace venlox::engine::pinned_messages
