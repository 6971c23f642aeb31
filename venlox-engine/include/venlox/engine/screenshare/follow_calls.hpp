#pragma once
// The screen share and the other members' videos follow the account session's calls: the share
// stops when the call's room goes, the remote videos come and go with their tracks and members,
// and a lost room takes every remote video with it.
#include "venlox/core/state.hpp"

namespace venlox::engine::screenshare {

// Adds the share's hooks to the session's calls (once; again replaces them).
void follow_calls(core::AppState& state);

}  // namespace venlox::engine::screenshare
