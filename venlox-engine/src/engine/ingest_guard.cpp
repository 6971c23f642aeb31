// The per-conversation guard around ingest passes, and the guarded run.
#include <map>
#include <mutex>

#include <fmt/core.h>

#include "venlox/core/diag.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/engine/ingest_run.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/group_sweep.hpp"
#include "venlox/engine/mls/owed_welcome_poll.hpp"

namespace venlox::engine {

namespace asio = boost::asio;

namespace {

// Result of a call that ran no pass, because one that started after its ticket was drawn has
// already covered it.
struct Merged {};
using GuardedPass = core::CoreResult<std::variant<IngestOutcome, DevicePending, Merged>>;

// Finds or creates the conversation's slot. The map lock covers just the lookup; the shared
// pointer keeps the slot alive while a caller waits for its turn without that lock.
std::shared_ptr<core::IngestSlot> slot_of(core::AppState& state, const std::string& conversation_id) {
  auto& ingest = ingest_slots(state);
  std::lock_guard lock(ingest.slots_mutex);
  auto& slot = ingest.slots[conversation_id];
  if (!slot) slot = std::make_shared<core::IngestSlot>();
  return slot;
}

// Widens a pass result to the guard's type. Merged never comes from here; guarded_pass alone
// returns it.
GuardedPass lift(PassResult result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if (auto* outcome = std::get_if<IngestOutcome>(&*result)) return std::move(*outcome);
  return DevicePending{};
}

// Runs one pass per conversation at a time and folds waiting calls into it. With the counter at 4,
// a call draws ticket 5. If two more calls draw 6 and 7 while it waits, its pass starts at 7, and
// once that pass has covered 7, the calls holding 6 and 7 return Merged without a pass of their
// own.
asio::awaitable<GuardedPass> guarded_pass(std::shared_ptr<core::AppState> state, const std::string& conversation_id,
                                          const std::string& user_id, bool welcome_retry_allowed,
                                          const IngestContext& context, const IngestRunHooks& hooks) {
  auto& counter = ingest_slots(*state).request_counter;
  // A pass for this conversation encloses this code on the same task: it holds the slot,
  // so run directly.
  if (context.ingest_scope && context.ingest_scope->contains(conversation_id)) {
    PassRequest request{conversation_id, user_id, counter.load(), welcome_retry_allowed, context};
    auto pass_call = hooks.pass(state, std::move(request));
    co_return lift(co_await std::move(pass_call));
  }
  auto slot = slot_of(*state, conversation_id);
  // Drawn before waiting for the turn. A pass that starts later has a start of at least this
  // number and so covers the call; one already running has a lower start and does not.
  const std::uint64_t ticket = counter.fetch_add(1) + 1;
  auto turn = co_await slot->turn.lock();
  if (slot->covered_through >= ticket) co_return Merged{};
  // Read after the turn is won and before the pass fetches, so calls that queued up meanwhile are
  // covered, while calls arriving during the fetch are not.
  const std::uint64_t start = counter.load();
  // The conversation is added to a copy of the context. The caller reuses its own for later
  // passes, and those must take the turn again.
  IngestContext inner = context;
  if (!inner.ingest_scope) inner.ingest_scope.emplace();
  inner.ingest_scope->insert(conversation_id);
  PassRequest request{conversation_id, user_id, start, welcome_retry_allowed, std::move(inner)};
  auto pass_call = hooks.pass(state, std::move(request));
  auto result = lift(co_await std::move(pass_call));
  // An error or DevicePending leaves the mark alone, so waiting calls run their own pass. The min
  // respects a pass fed by an older snapshot: a start of 7 with an outcome covered through 5
  // records 5, and ticket 6 still runs. The max keeps the mark from moving back.
  if (result) {
    if (auto* outcome = std::get_if<IngestOutcome>(&*result))
      slot->covered_through = std::max(slot->covered_through, std::min(start, outcome->covered_through));
  }
  co_return result;
}

// Answers false when no database is open, just as for a conversation without a group.
asio::awaitable<bool> has_mls_group_async(core::AppState& state, const std::string& conversation_id) {
  auto guard = co_await state.db()->mutex.lock();
  if (!state.db()->connection) co_return false;
  co_return mls::has_mls_group(*state.db()->connection, conversation_id);
}

// A forced poll first marks a welcome as owed. Without a device id it ends there, and the mark
// stays set.
asio::awaitable<void> welcome_poll(std::shared_ptr<core::AppState> state, std::string /*user_id*/, bool force) {
  if (force) state->welcomes().welcomes_owed.store(true);
  auto device_call = state->ds().device_id.get();
  auto device_id = co_await std::move(device_call);
  if (!device_id) co_return;
  auto poll_call = mls::run_owed_welcome_poll(state, *device_id, mls::WelcomePollContext{});
  co_await std::move(poll_call);
}

}  // namespace

core::IngestSlots& ingest_slots(core::AppState& state) { return *core::session_slots_of<core::IngestSlots>(state); }

IngestRunHooks default_ingest_hooks() {
  return IngestRunHooks{.pass = ingest_pass, .welcome_poll = welcome_poll, .sweep = mls::sweep_and_reconcile};
}

// Makes up to three guarded passes: one at the start, one after a forced welcome poll if the
// device was pending, and one if the group appeared only during this run. Success with an empty
// result means no pass here gave an outcome, because the call was merged into another or the
// device stayed pending.
asio::awaitable<core::CoreResult<std::optional<IngestOutcome>>> guarded_ingest_run(
    std::shared_ptr<core::AppState> state, std::string conversation_id, std::string user_id, IngestContext context,
    IngestRunHooks hooks) {
  const bool scope_non_empty = context.ingest_scope && !context.ingest_scope->empty();
  // ingest_pass reports DevicePending only when this is true. A run nested in another pass, or one
  // whose poll is deferred, therefore ingests what it can and forces no poll.
  const bool welcome_retry_allowed = scope_non_empty ? false : !context.welcome_poll_deferred;
  // Asked before the first pass, so that a group joined later in this run can be told from one
  // that was already there.
  auto had_call = has_mls_group_async(*state, conversation_id);
  bool had_group = co_await std::move(had_call);
  std::optional<IngestOutcome> result;

  auto first_call = guarded_pass(state, conversation_id, user_id, welcome_retry_allowed, context, hooks);
  auto first = co_await std::move(first_call);
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (auto* outcome = std::get_if<IngestOutcome>(&*first)) result = std::move(*outcome);

  // Moving the outcome out above does not change which alternative the variant holds, so the test
  // still works.
  if (std::holds_alternative<DevicePending>(*first)) {
    auto poll_call = hooks.welcome_poll(state, user_id, true);
    co_await std::move(poll_call);
    auto again_call = has_mls_group_async(*state, conversation_id);
    // Asked again because the poll may have joined the group. The second pass then already runs
    // with it, and no third is needed.
    had_group = co_await std::move(again_call);
    auto second_call = guarded_pass(state, conversation_id, user_id, welcome_retry_allowed, context, hooks);
    auto second = co_await std::move(second_call);
    if (!second) co_return std::unexpected(std::move(second.error()));
    if (auto* outcome = std::get_if<IngestOutcome>(&*second)) result = std::move(*outcome);
    // The caller gets success with nothing ingested; say why, once, so it can be found.
    if (std::holds_alternative<DevicePending>(*second))
      core::diag_logf(
          "[ingest] {}: the delivery service still asks this device to take a welcome or replenish key packages "
          "after the welcome poll \u2014 nothing ingested this time",
          conversation_id);
  }

  // Inside a catch-up pass or a running welcome poll the owed poll is made up when that
  // ends; starting it here would nest one poll inside another.
  if (!context.welcome_poll_deferred) {
    auto owed_call = hooks.welcome_poll(state, user_id, false);
    co_await std::move(owed_call);
  }

  if (had_group) co_return result;
  auto now_call = has_mls_group_async(*state, conversation_id);
  // Nothing was joined during the run, so there is no reason for another pass or a sweep.
  if (!co_await std::move(now_call)) co_return result;
  auto third_call = guarded_pass(state, conversation_id, user_id, welcome_retry_allowed, context, hooks);
  auto third = co_await std::move(third_call);
  if (!third) co_return std::unexpected(std::move(third.error()));
  // If the third pass was merged into another, the outcome of an earlier one is kept.
  if (auto* outcome = std::get_if<IngestOutcome>(&*third)) result = std::move(*outcome);
  auto sweep_call = hooks.sweep(state, conversation_id, user_id);
  auto swept = co_await std::move(sweep_call);
  // A failed sweep is only logged; what was ingested still counts as success.
  if (!swept) core::diag_logf("[mls-backstop] after joining {}: {}", conversation_id, swept.error().display());
  co_return result;
}

// Drops the outcome, so callers see the same success for a finished pass, a merged one and a
// device still pending.
asio::awaitable<core::CoreResult<void>> ingest_conversation_guarded(std::shared_ptr<core::AppState> state,
                                                                    std::string conversation_id, std::string user_id,
                                                                    IngestContext context) {
  auto run_call = guarded_ingest_run(std::move(state), std::move(conversation_id), std::move(user_id),
                                     std::move(context));
  auto ran = co_await std::move(run_call);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  co_return core::CoreResult<void>{};
}

}  // namespace venlox::engine
