#pragma once
// The MLS catch-up pass: after an unlock, one background pass publishes this device's
// certificate when needed, resets welcome delivery when asked to and has stale device
// certificates re-signed. MLS work that depends on it waits for the pass in flight; work
// the pass runs itself carries the marker (mls/catch_up_marker.hpp) and never waits for its
// own pass.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/catch_up_slot.hpp"
#include "venlox/core/ds/catch_up_snapshot.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/catch_up_prefetch.hpp"
#include "venlox/engine/mls/catch_up_marker.hpp"

namespace venlox::engine {

// The snapshot's whole answer, envelopes included, for an ingest pass of `conversation_id`
// (the snapshot's own conversation or its answer's group id), taken at most once. None when
// there is no snapshot or answer, it was taken, it is another conversation's, or an
// authorized answer lacks the log head the ingest needs to know how far it is fresh.
std::optional<core::CatchUpResponse> take_catch_up_snapshot(const CatchUpMarker& marker,
                                                            std::string_view conversation_id);

using CatchUpSteps = std::function<boost::asio::awaitable<void>(CatchUpMarker)>;

// Replaces the pass in the slot with a new one that first waits for the one it replaced,
// so passes never overlap, then runs `steps` with the marker set.
void start_catch_up_pass(std::shared_ptr<core::AppState> state, CatchUpSteps steps);

}  // namespace venlox::engine
