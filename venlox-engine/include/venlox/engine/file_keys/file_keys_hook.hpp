#pragma once
// How the file-key ring follows its conversation's group (see mls/group_changes.hpp): its
// creator mints it, a device that joins adopts the service's ring, whenever the group has
// moved on (or was caught up) an owed rotation is carried out and a wrap that is behind is
// made again, and a commit of ours that removed members owes a rotation, recorded before it
// is carried out so a crash in between leaves it owed.
#include "venlox/engine/mls/group_changes.hpp"

namespace venlox::engine::file_keys {

mls::GroupChangeHook file_keys_hook();

}  // namespace venlox::engine::file_keys
