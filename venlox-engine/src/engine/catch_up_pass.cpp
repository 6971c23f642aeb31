/*
 * Runs catch-up passes one after another and lets an ingest inside a pass reuse the answer that
 * pass already read. Each start puts its own pass in the state's slot and hands the displaced one
 * to the new task, which waits for it before running the steps. The steps receive a marker, and
 * take_catch_up_snapshot gives out the answer behind such a marker at most once.
 */
#include "venlox/engine/catch_up_pass.hpp"

#include <algorithm>

namespace venlox::engine {

namespace asio = boost::asio;

namespace {

// Ends the pass however its task leaves, so no waiter is left hanging.
struct FinishOnExit {
  std::shared_ptr<core::MlsCatchUpPass> pass;
  ~FinishOnExit() { pass->finish(); }
};

asio::awaitable<void> run_pass(std::shared_ptr<core::MlsCatchUpPass> pass, std::shared_ptr<core::MlsCatchUpPass> previous,
                               CatchUpSteps steps) {
  // Built before the first await, so an exception from the wait itself also releases a pass queued
  // behind this one.
  FinishOnExit finish{pass};
  if (previous) co_await previous->wait();
  auto steps_call = steps(CatchUpMarker{.inside_pass = true, .tasks = std::make_shared<CatchUpTasks>()});
  co_await std::move(steps_call);
}

}  // namespace

void start_catch_up_pass(std::shared_ptr<core::AppState> state, CatchUpSteps steps) {
  auto& slot = state->catch_up_pass();
  std::lock_guard lock(slot.mutex);
  // Swapping under one lock keeps the chain whole: with A in the slot, starting B and then C makes
  // B wait for A and C wait for B.
  std::shared_ptr<core::MlsCatchUpPass> previous = std::move(slot.pass);
  auto pass = std::make_shared<core::MlsCatchUpPass>(state->executor());
  slot.pass = pass;
  state->spawn([pass, previous, steps = std::move(steps)]() { return run_pass(pass, previous, steps); });
}

std::optional<core::CatchUpResponse> take_catch_up_snapshot(const CatchUpMarker& marker,
                                                            std::string_view conversation_id) {
  if (!marker.inside_pass || !marker.snapshot) return std::nullopt;
  auto& snapshot = *marker.snapshot;
  if (!snapshot.shared || !snapshot.shared->answer) return std::nullopt;
  const core::CatchUpResponse& answer = *snapshot.shared->answer;
  if (conversation_id != snapshot.shared->conversation_key && conversation_id != answer.mls_group_id)
    return std::nullopt;
  // An authorized answer without a head stays untaken, and ingest_pass then does its own read.
  if (answer.authorized && !answer.head) return std::nullopt;
  std::lock_guard lock(snapshot.mutex);
  if (snapshot.taken) return std::nullopt;
  snapshot.taken = true;
  return core::copy_catch_up_response(answer);
}

}  // namespace venlox::engine
