#pragma once
// The MLS catch-up pass: after an unlock, one background pass publishes this device's
// certificate when needed, resets welcome delivery when asked to and has stale device
// certificates re-signed. MLS work that depends on it waits for the pass in flight; work
// the pass runs itself carries the marker and never waits for its own pass.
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

namespace venlox::engine {

// Tasks that work inside a pass started and left running (the posts an ingest defers), so
// the pass can tell when they have all ended.
class CatchUpTasks {
 public:
  void add(core::TaskHandle handle);
  bool all_finished();

 private:
  std::mutex mutex_;
  std::vector<core::TaskHandle> handles_;
};

// The catch-up answer a pass fetched once for its conversation, the ingest guard's request
// counter as it stood then, and whether an ingest pass has used it already: one answer
// serves one ingest pass, so its envelopes are never stored twice from the same read.
struct CatchUpPassSnapshot {
  std::shared_ptr<const core::CatchUpSnapshot> shared;
  std::uint64_t counter = 0;
  std::mutex mutex;
  bool taken = false;
};

// Handed to whatever a pass runs, so that asking for the pass in flight from inside it
// answers none. Work that may run late hands its task to `tasks` instead of being awaited.
struct CatchUpMarker {
  bool inside_pass = false;
  std::shared_ptr<CatchUpTasks> tasks;
  std::shared_ptr<CatchUpPassSnapshot> snapshot;
  // The pass's shared reads; none outside a pass, and empty until filled (no pass fills one
  // in this build: see catch_up_prefetch.hpp).
  std::shared_ptr<CatchUpPrefetch> prefetch;
};

// The snapshot's whole answer, envelopes included, for an ingest pass of `conversation_id`
// (the snapshot's own conversation or its answer's group id), taken at most once. None when
// there is no snapshot or answer, it was taken, it is another conversation's, or an
// authorized answer lacks the log head the ingest needs to know how far it is fresh.
std::optional<core::CatchUpResponse> take_catch_up_snapshot(const CatchUpMarker& marker,
                                                            std::string_view conversation_id);

// The pass in flight to wait on, or none: none inside a pass and once the pass has ended.
std::shared_ptr<core::MlsCatchUpPass> current_catch_up_pass(core::AppState& state, const CatchUpMarker& marker = {});

using CatchUpSteps = std::function<boost::asio::awaitable<void>(CatchUpMarker)>;

// Replaces the pass in the slot with a new one that first waits for the one it replaced,
// so passes never overlap, then runs `steps` with the marker set.
void start_catch_up_pass(std::shared_ptr<core::AppState> state, CatchUpSteps steps);

}  // namespace venlox::engine
