#pragma once
// The MLS catch-up pass: after an unlock, one background pass publishes this device's
// certificate when needed, resets welcome delivery when asked to and has stale device
// certificates re-signed. MLS work that depends on it waits for the pass in flight; work
// the pass runs itself carries the marker and never waits for its own pass.
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/catch_up_slot.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine {

// Handed to whatever a pass runs, so that asking for the pass in flight from inside it
// answers none.
struct CatchUpMarker {
  bool inside_pass = false;
};

// The pass in flight to wait on, or none: none inside a pass and once the pass has ended.
std::shared_ptr<core::CatchUpPass> current_catch_up_pass(core::AppState& state, const CatchUpMarker& marker = {});

using CatchUpSteps = std::function<boost::asio::awaitable<void>(CatchUpMarker)>;

// Replaces the pass in the slot with a new one that first waits for the one it replaced,
// so passes never overlap, then runs `steps` with the marker set.
void start_catch_up_pass(std::shared_ptr<core::AppState> state, CatchUpSteps steps);

// One pass of the guarded envelope ingest of a conversation, its success value dropped.
// The ingest is not in this build yet: the error "ingest_conversation_guarded: not
// available in this build yet".
boost::asio::awaitable<core::CoreResult<void>> ingest_conversation_guarded(std::shared_ptr<core::AppState> state,
                                                                           std::string conversation_id,
                                                                           std::string user_id);

}  // namespace venlox::engine
