#pragma once
// How this device's pins of its contacts' account keys follow a group (see
// mls/group_changes.hpp): when a reconcile reads the service's roster, the account keys of
// every other member are checked against the pins (and pinned where none is kept) before the
// group is touched.
#include "venlox/engine/mls/group_changes.hpp"

namespace venlox::engine::safety {

mls::GroupChangeHook contact_keys_hook();

}  // namespace venlox::engine::safety
