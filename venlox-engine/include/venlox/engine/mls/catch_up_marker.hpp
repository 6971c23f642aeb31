#pragma once
// What the task a piece of MLS work runs on carries about the catch-up pass: whether it runs
// inside the pass (then it never waits for its own pass), where the pass's late tasks go,
// and the reads the pass made once for the work it runs. MLS work that depends on the pass
// waits for the pass in flight through `current_catch_up_pass`.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "venlox/core/catch_up_slot.hpp"
#include "venlox/core/ds/catch_up_snapshot.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine {

class CatchUpPrefetch;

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

// The pass in flight to wait on, or none: none inside a pass and once the pass has ended.
std::shared_ptr<core::MlsCatchUpPass> current_catch_up_pass(core::AppState& state, const CatchUpMarker& marker = {});

}  // namespace venlox::engine
