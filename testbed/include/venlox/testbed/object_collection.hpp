#pragma once
// The service's collection of uploads that nothing names: an object registered without a
// message (as an upload registers it before its message goes out) that, a grace after its
// last such registration by the testbed's clock, no message and no vault entry names is
// taken out of the store, as an upload whose sender stopped before sending would be.
#include "venlox/testbed/server_state.hpp"

namespace venlox::testbed {

// Collects every such object whose grace has run out: its file leaves the store, a claim
// no longer finds it, and it joins the collected objects. True when one went.
bool collect_unnamed_objects(ServerState& state);

}  // namespace venlox::testbed
