#pragma once
// The MLS catch-up pass: after an unlock, one background pass publishes this device's
// certificate when needed, resets welcome delivery when asked to and has stale device
// certificates re-signed. MLS work that depends on it waits for the pass in flight; work
// the pass runs itself carries the marker and never waits for its own pass.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/catch_up_slot.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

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

// Handed to whatever a pass runs, so that asking for the pass in flight from inside it
// answers none. Work that may run late hands its task to `tasks` instead of being awaited.
struct CatchUpMarker {
  bool inside_pass = false;
  std::shared_ptr<CatchUpTasks> tasks;
};

// The pass in flight to wait on, or none: none inside a pass and once the pass has ended.
std::shared_ptr<core::MlsCatchUpPass> current_catch_up_pass(core::AppState& state, const CatchUpMarker& marker = {});

using CatchUpSteps = std::function<boost::asio::awaitable<void>(CatchUpMarker)>;

// Replaces the pass in the slot with a new one that first waits for the one it replaced,
// so passes never overlap, then runs `steps` with the marker set.
void start_catch_up_pass(std::shared_ptr<core::AppState> state, CatchUpSteps steps);

// The guarded envelope ingest as the MLS engine's follow-ups call it. Still the seam: it
// answers "ingest_conversation_guarded: not available in this build yet". Switching it to
// the four-argument form of ingest_run.hpp turns on the post-join self-update after every
// welcome poll, which the MLS engine's test fixtures do not take in yet.
boost::asio::awaitable<core::CoreResult<void>> ingest_conversation_guarded(std::shared_ptr<core::AppState> state,
                                                                           std::string conversation_id,
                                                                           std::string user_id);

}  // namespace venlox::engine
