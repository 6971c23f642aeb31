/*
 * Carries out the work a welcome poll leaves behind: topping up key packages, catching up and
 * self-updating freshly joined groups, re-joining conversations whose Welcome could not be used,
 * then rotating key packages. The steps run one after another over a single WelcomePollOutcome,
 * and a failure in one is logged without stopping the next. A caller that already holds the state
 * lock awaits welcome_follow_ups directly. Otherwise spawn_welcome_follow_ups starts a background
 * task that takes the lock itself and holds it until the last step is done.
 */
#include "venlox/engine/mls/welcome_follow_ups.hpp"

#include <fmt/core.h>

#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/group_changes.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/group_lock.hpp"
#include "venlox/engine/mls/key_packages.hpp"
#include "venlox/engine/mls/self_update.hpp"

namespace venlox::engine::mls {

namespace {

namespace asio = boost::asio;

// Strings, list and context come in by reference and are not copied into the coroutine frame, so
// the caller has to keep them alive until the await returns.
asio::awaitable<void> self_update_joined(std::shared_ptr<core::AppState> state, const std::string& user_id,
                                         const std::vector<JoinedGroup>& joined, const IngestContext& context) {
  // Caps the work of one run: with a limit of L and L + 2 joined groups, the first L are handled
  // and the closing log line reports 2 of L + 2.
  const std::size_t count = std::min(joined.size(), kPostJoinSelfUpdateLimit);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& conversation = joined[i].conversation_id;
    // Building an awaitable runs nothing; the work starts at the co_await, so whatever its
    // reference parameters point to must live until then.
    auto ingest_call = ingest_conversation(state, conversation, user_id, context);
    auto caught_up = co_await std::move(ingest_call);
    if (!caught_up) {
      core::diag_logf("[mls] post-join self-update: catch-up for {} failed: {}", conversation,
                      caught_up.error().display());
      // The update has to start from the group's current state, so a group that could not be
      // caught up is passed over and the loop goes on with the next one.
      continue;
    }
    auto update_call = self_update_if_due(state, conversation, user_id);
    auto updated = co_await std::move(update_call);
    // Three results: an error is logged, true means an update was merged, and false means none was
    // made, which stays silent.
    if (!updated) {
      core::diag_logf("[mls] post-join self-update for {} failed: {}", conversation, updated.error().display());
    } else if (*updated) {
      core::diag_logf("[mls] post-join self-update: merged own leaf in {}", conversation);
    }
  }
  if (joined.size() > kPostJoinSelfUpdateLimit) {
    core::diag_logf("[mls] post-join self-update: {} of {} groups deferred to the next sweep",
                    joined.size() - kPostJoinSelfUpdateLimit, joined.size());
  }
}

// With the database closed the answer is false, which rejoin_unusable reads as no group held. The
// guard lasts until the query has finished.
asio::awaitable<bool> holds_group(core::AppState& state, const std::string& conversation) {
  auto& slot = *state.db();
  auto guard = co_await slot.mutex.lock();
  co_return slot.connection && has_mls_group(*slot.connection, conversation);
}

asio::awaitable<void> rejoin_unusable(std::shared_ptr<core::AppState> state, const std::string& user_id,
                                      const WelcomePollOutcome& outcome, const IngestContext& context) {
  for (const auto& conversation : outcome.rejoin) {
    // One poll can both fail and succeed for a conversation: if its first Welcome fails and a
    // second one applies, the id is in both lists and needs no re-join.
    const bool joined = std::any_of(outcome.joined.begin(), outcome.joined.end(),
                                    [&](const JoinedGroup& g) { return g.conversation_id == conversation; });
    if (joined) continue;
    // A group held from before the poll also makes the re-join needless, even though its new
    // Welcome failed.
    auto held_call = holds_group(*state, conversation);
    if (co_await std::move(held_call)) continue;
    core::diag_logf("[mls] poll_mls_welcomes: {}: Welcome unusable and no group held \u2014 re-joining now",
                    conversation);
    auto ingest_call = ingest_conversation(state, conversation, user_id, context);
    auto rejoined = co_await std::move(ingest_call);
    if (!rejoined) {
      core::diag_logf("[mls] poll_mls_welcomes: re-join of {} after a failed Welcome failed: {}", conversation,
                      rejoined.error().display());
    }
  }
}

// Holds the key package gate and a state lock as locals, so both cover the whole rotation and are
// released on every return. The gate is taken first, and new code that needs both must keep that
// order. The callers already hold a state lock here, so this path relies on acquire_state_lock
// admitting a second holder.
asio::awaitable<void> rotate(std::shared_ptr<core::AppState> state, std::string user_id, std::string device_id,
                             std::uint64_t generation) {
  auto gate = co_await state->welcomes().key_package_gate.lock();
  auto lock_call = acquire_state_lock(*state);
  auto lock = co_await std::move(lock_call);
  if (!lock) {
    core::diag_logf("[mls] KeyPackage rotation failed (non-fatal): {}", lock.error().display());
    co_return;
  }
  auto rotate_call = rotate_key_packages(state, user_id, device_id, generation);
  auto rotated = co_await std::move(rotate_call);
  if (!rotated) core::diag_logf("[mls] KeyPackage rotation failed (non-fatal): {}", rotated.error().display());
}

}  // namespace

// The lock is kept in a local while the follow-ups run; if it cannot be had, the whole outcome is
// dropped after a log line.
asio::awaitable<void> follow_ups_task(std::shared_ptr<core::AppState> state, std::string user_id,
                                      std::string device_id, WelcomePollOutcome outcome) {
  auto lock_call = acquire_state_lock(*state);
  auto lock = co_await std::move(lock_call);
  if (!lock) {
    core::diag_logf("[mls] poll_mls_welcomes: follow-ups skipped, no state lock: {}", lock.error().display());
    co_return;
  }
  // The task starts from a default context, since the context of the poll that produced the
  // outcome is not handed on to it.
  const WelcomePollContext context;
  auto follow_call = welcome_follow_ups(state, user_id, device_id, std::move(outcome), context);
  co_await std::move(follow_call);
}

asio::awaitable<void> welcome_follow_ups(std::shared_ptr<core::AppState> state, std::string user_id,
                                         std::string device_id, WelcomePollOutcome outcome, WelcomePollContext context) {
  // Replenishing and rotating exclude each other: once a rotation generation is set, the top-up is
  // skipped and the key packages are left to the rotation at the end.
  if (outcome.replenish && !outcome.rotation_generation) {
    auto replenish_call = replenish_key_packages(state, user_id, device_id);
    auto replenished = co_await std::move(replenish_call);
    if (!replenished) core::diag_logf("[mls] KP replenishment failed (non-fatal): {}", replenished.error().display());
  }
  const IngestContext ingest_context = ingest_context_of(context);
  auto update_call = self_update_joined(state, user_id, outcome.joined, ingest_context);
  co_await std::move(update_call);
  auto rejoin_call = rejoin_unusable(state, user_id, outcome, ingest_context);
  co_await std::move(rejoin_call);
  if (outcome.rotation_generation) {
    auto rotate_call = rotate(state, user_id, device_id, *outcome.rotation_generation);
    co_await std::move(rotate_call);
  }
}

void spawn_welcome_follow_ups(std::shared_ptr<core::AppState> state, std::string user_id, std::string device_id,
                              WelcomePollOutcome outcome) {
  // Without work no task is started, so the state lock is not contended for nothing.
  if (!outcome.has_work()) return;
  // The lambda owns its captures and passes them to by-value parameters, so the coroutine frame
  // has its own copies and does not depend on how long the lambda lives.
  auto task = [state, user_id = std::move(user_id), device_id = std::move(device_id), outcome = std::move(outcome)] {
    return follow_ups_task(state, user_id, device_id, outcome);
  };
  state->spawn(std::move(task));
}

}  // namespace venlox::engine::mls
