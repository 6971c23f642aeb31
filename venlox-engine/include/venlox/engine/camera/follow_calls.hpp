#pragma once
// The published camera follows the account session's calls: it stops when the call's room goes,
// however it goes.
#include "venlox/core/state.hpp"

namespace venlox::engine::camera {

// Adds the camera's hook to the session's calls (once; again replaces it).
void follow_calls(core::AppState& state);

}  // namespace venlox::engine::camera
