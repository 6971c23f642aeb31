/*
 * Drives a history transfer on this device so that one run owns each device and transfer pair
 * while other callers mirror it. run_transfer resolves the identity, claims the pair in
 * TransferRuns, and hands over to run_destination or run_source by the role stored in the row; a
 * caller that loses the claim follows the owner instead. The database row is the shared truth:
 * changes are written there first, then report_progress re-reads the row, calls the sink and
 * pulses the progress signal that wakes followers.
 */
#include "venlox/engine/history_transfer/transfer_run.hpp"

#include <fmt/format.h>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/ds/history_transfer_calls.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::history_transfer {

namespace {

using core::CoreError;
using core::CoreResult;

// Upper bound on how long a follower goes without re-reading the row when no pulse arrives.
constexpr auto kFollowerTick = std::chrono::seconds(30);
constexpr auto kPeerWindow = std::chrono::seconds(60);
constexpr auto kPatientPeerWindow = std::chrono::seconds(120);
// Cap for the doubling in wait_for_peer.
constexpr auto kLongestDelay = std::chrono::seconds(2);

// The clock a new TransferRuns starts with. Steady time never jumps with the system clock, so a
// change of wall time neither shortens nor stretches a peer window.
class SteadyTransferClock final : public TransferClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<bool> wait(realtime::Notifier::Ticket& ticket, std::chrono::nanoseconds limit) override {
    auto wait_call = ticket.wait(limit);
    co_return co_await std::move(wait_call);
  }
};

CoreError no_database() { return CoreError::message("not signed in"); }
CoreError no_such_transfer() {
  return CoreError::user_detail(core::CoreErrorCode::HistoryNotFound,
                                std::string(core::core_error_message(core::CoreErrorCode::HistoryNotFound)));
}

// A follower mirrors the owner: it re-reads the row at every pulse of the progress signal (or
// every 30 s) and returns once the transfer has ended or the owner let go.
asio::awaitable<CoreResult<TransferView>> follow_owner(std::shared_ptr<core::AppState> state, std::string device_id,
                                                       std::string transfer_id, ProgressSink sink) {
  auto& runs = transfer_runs(*state);
  while (true) {
    // Subscribing comes before the load on purpose. With the ticket taken after it, a change made
    // in between would go unnoticed until the next pulse or tick.
    auto subscribe_call = runs.progress_signal().subscribe();
    auto ticket = co_await std::move(subscribe_call);
    auto load_call = load_transfer_view(state, transfer_id);
    auto view = co_await std::move(load_call);
    if (!view) co_return std::unexpected(std::move(view.error()));
    (void)(*sink)(*view);
    // These texts must match what transfer_state_text yields for the open states, since the view
    // carries the state as a string.
    const bool open = view->state == "awaiting_approval" || view->state == "transferring" || view->state == "paused";
    // An open transfer without an active owner also ends the loop. When an owner pauses and lets
    // go, for example, the follower returns the paused view as a success.
    if (!open || !runs.is_active(device_id, transfer_id)) co_return std::move(*view);
    auto wait_call = runs.clock().wait(ticket, kFollowerTick);
    // The result is ignored because a pulse and a timeout lead to the same step: reading the row
    // again.
    co_await std::move(wait_call);
  }
}

}  // namespace

// Builds the outward form of a row, with the role written as "receiver" for dst and "source"
// otherwise. The two deferred counts are added, so a deferred_count of 3 and a local_deferred of 2
// show as 5.
TransferView transfer_view_from_row(const TransferLocalRow& row) {
  return TransferView{.transfer_id = row.transfer_id,
                      .role = row.role == TransferRole::dst ? "receiver" : "source",
                      .peer_device_id = row.peer_device_id,
                      .peer_device_name = row.peer_device_name,
                      .via = row.via,
                      .state = std::string(transfer_state_text(row.state)),
                      .chunks_done = row.chunks_done,
                      .rows_done = row.rows_done,
                      .rows_skipped = row.rows_skipped,
                      .deferred_conversations = static_cast<std::uint32_t>(row.deferred_count + row.local_deferred),
                      .estimated_total = row.estimated_total,
                      .error = row.error,
                      .updated_at = row.updated_at};
}

namespace {
// The JSON keys of a view. A member added to TransferView needs an entry here to be written out.
constexpr api::WireField<TransferView> kTransferViewFields[] = {
    api::field<&TransferView::transfer_id>("transfer_id"),
    api::field<&TransferView::role>("role"),
    api::field<&TransferView::peer_device_id>("peer_device_id"),
    api::field<&TransferView::peer_device_name>("peer_device_name"),
    api::field<&TransferView::via>("via"),
    api::field<&TransferView::state>("state"),
    api::field<&TransferView::chunks_done>("chunks_done"),
    api::field<&TransferView::rows_done>("rows_done"),
    api::field<&TransferView::rows_skipped>("rows_skipped"),
    api::field<&TransferView::deferred_conversations>("deferred_conversations"),
    api::field<&TransferView::estimated_total>("estimated_total"),
    api::field<&TransferView::error>("error"),
    api::field<&TransferView::updated_at>("updated_at")};
constexpr api::WireRecord<TransferView> kTransferView{"struct TransferView", kTransferViewFields};
}  // namespace

const api::WireRecord<TransferView>& wire_record(std::type_identity<TransferView>) { return kTransferView; }

api::ordered_json transfer_view_json(const TransferView& view) { return api::to_wire_json(view); }

api::ordered_json transfer_views_json(const std::vector<TransferView>& views) {
  // Starting from an explicit array makes an empty list come out as [] and not null.
  api::ordered_json out = api::ordered_json::array();
  for (const auto& view : views) out.push_back(transfer_view_json(view));
  return out;
}

// Gives runs without a listener a real callable, because report_progress and follow_owner call the
// sink without checking for null.
ProgressSink ignoring_sink() {
  return std::make_shared<std::function<std::expected<void, std::string>(const TransferView&)>>(
      [](const TransferView&) -> std::expected<void, std::string> { return {}; });
}

TransferRuns::TransferRuns() : clock_(std::make_shared<SteadyTransferClock>()) {}

// Lookup and insertion are one step under the mutex, so of two simultaneous callers just one gets
// true. False means the pair is already claimed, and the set is unchanged.
bool TransferRuns::claim(const std::string& device_id, const std::string& transfer_id) {
  std::lock_guard guard(mutex_);
  return active_.emplace(device_id, transfer_id).second;
}

// The pair is erased before the pulse, so a woken follower finds the run inactive and can return.
// The pulse is sent outside the lock because followers take the same mutex in is_active.
void TransferRuns::release(const std::string& device_id, const std::string& transfer_id) {
  {
    std::lock_guard guard(mutex_);
    active_.erase({device_id, transfer_id});
  }
  progress_.notify_all();
}

bool TransferRuns::is_active(const std::string& device_id, const std::string& transfer_id) {
  std::lock_guard guard(mutex_);
  return active_.contains({device_id, transfer_id});
}

TransferRuns& transfer_runs(core::AppState& state) { return *core::process_slots_of<TransferRuns>(state.process()); }
realtime::Notifier& transfer_progress_signal(core::AppState& state) { return transfer_runs(state).progress_signal(); }
// Separate from the progress signal: this one cuts short the sleep in wait_for_peer, while the
// progress signal tells followers that the row changed or the owner let go.
realtime::Notifier& transfer_wake_signal(core::AppState& state) { return *realtime::history_transfer_notifier(state); }

// An empty state_ means there is nothing left to release, which makes repeated calls harmless.
// Without the reset, a second call could erase a claim that a later run has since taken on the
// same pair.
void RunClaim::release_run() {
  if (!state_) return;
  transfer_runs(*state_).release(device_id_, transfer_id_);
  state_.reset();
}

// Returns nullopt when another run holds the pair. A RunClaim is built only after the claim is
// won, and directly inside the optional, so no temporary claim is destroyed on the way and
// releases the pair early.
std::optional<RunClaim> claim_run(const std::shared_ptr<core::AppState>& state, const std::string& device_id,
                                  const std::string& transfer_id) {
  if (!transfer_runs(*state).claim(device_id, transfer_id)) return std::nullopt;
  return std::optional<RunClaim>(std::in_place, state, device_id, transfer_id);
}

bool is_run_active(core::AppState& state, const std::string& device_id, const std::string& transfer_id) {
  return transfer_runs(state).is_active(device_id, transfer_id);
}

// Uses the same clock that wait_for_peer compares against. Nothing there moves the start time, so
// a caller that wants a full window again needs a fresh Backoff.
Backoff fresh_backoff(core::AppState& state) { return Backoff{.started = transfer_runs(state).clock().now()}; }

// Does one wait per call. True means the window is used up and no wait took place; false means the
// caller should look for the peer again, whether a wake signal or the delay ended the wait. The
// Backoff is held by reference, so it must outlive the awaited call.
asio::awaitable<bool> wait_for_peer(std::shared_ptr<core::AppState> state, Backoff& backoff, bool patient) {
  auto& runs = transfer_runs(*state);
  const auto window = patient ? std::chrono::nanoseconds(kPatientPeerWindow) : std::chrono::nanoseconds(kPeerWindow);
  // The window is tested only before a wait, so the last wait may run past it. With a 60 s window,
  // a call at 59 s with a 2 s delay can return false at 61 s, and the next call returns true.
  if (runs.clock().now() - backoff.started >= window) co_return true;
  auto subscribe_call = transfer_wake_signal(*state).subscribe();
  auto ticket = co_await std::move(subscribe_call);
  auto wait_call = runs.clock().wait(ticket, backoff.delay);
  co_await std::move(wait_call);
  // The delay doubles after an early wake too. Starting from 500 ms, the waits would be limited to
  // 500 ms, 1 s, 2 s and then 2 s each time.
  backoff.delay = std::min<std::chrono::nanoseconds>(backoff.delay * 2, kLongestDelay);
  co_return false;
}

// Fails unless both ids are present, since the device id is half of the claim key and both are
// passed on to the role runs.
asio::awaitable<CoreResult<std::pair<std::string, std::string>>> current_user_and_device(
    std::shared_ptr<core::AppState> state) {
  auto user_call = core::active_user_for_signing(state);
  auto user = co_await std::move(user_call);
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto device_call = state->ds().device_id.get();
  auto device = co_await std::move(device_call);
  if (!device) co_return std::unexpected(CoreError::message("device_id not set \u2014 sign-in incomplete"));
  co_return std::pair<std::string, std::string>(std::move(*user), std::move(*device));
}

asio::awaitable<CoreResult<TransferLocalRow>> load_transfer_row(std::shared_ptr<core::AppState> state,
                                                                std::string transfer_id) {
  auto& slot = *state->db();
  // The lock is held until this coroutine ends, so a caller gives up its own turn on the slot
  // before awaiting it, as pause_transfer does.
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(no_database());
  auto row = load_transfer_local(*slot.connection, transfer_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  // The outer result reports a failed read; an empty optional inside it means the read worked but
  // no such transfer exists, which gets its own error code.
  if (!*row) co_return std::unexpected(no_such_transfer());
  co_return std::move(**row);
}

asio::awaitable<CoreResult<TransferView>> load_transfer_view(std::shared_ptr<core::AppState> state,
                                                             std::string transfer_id) {
  auto load_call = load_transfer_row(std::move(state), std::move(transfer_id));
  auto row = co_await std::move(load_call);
  if (!row) co_return std::unexpected(std::move(row.error()));
  co_return transfer_view_from_row(*row);
}

// Call this after the row has been written and the database lock released, because it reports what
// it reads back from the row. The sink's result is discarded, so a listener that fails doesn't
// stop the transfer.
asio::awaitable<CoreResult<TransferView>> report_progress(std::shared_ptr<core::AppState> state,
                                                          std::string transfer_id, ProgressSink sink) {
  auto load_call = load_transfer_view(state, std::move(transfer_id));
  auto view = co_await std::move(load_call);
  if (!view) co_return std::unexpected(std::move(view.error()));
  (void)(*sink)(*view);
  transfer_progress_signal(*state).notify_all();
  co_return std::move(*view);
}

// Writes the final state only. It neither calls a sink nor wakes followers, so report_progress has
// to come afterwards, as in fail_transfer.
asio::awaitable<CoreResult<void>> end_transfer(std::shared_ptr<core::AppState> state, std::string transfer_id,
                                               TransferState state_after, std::optional<std::string> error) {
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(no_database());
  co_return end_transfer_local(*slot.connection, transfer_id, state_after, error);
}

// Ends the row first, then tells the service, then reports. If the local write fails, that error
// is returned and the service isn't contacted. Otherwise a recorded failure comes back as a view
// in the failed state, not as an error, so callers must look at the view's state.
asio::awaitable<CoreResult<TransferView>> fail_transfer(std::shared_ptr<core::AppState> state,
                                                        std::string transfer_id, std::string reason,
                                                        ProgressSink sink) {
  core::diag_logf("[history-transfer] {} failed: {}", transfer_id, reason);
  auto end_call = end_transfer(state, transfer_id, TransferState::failed, reason);
  if (auto ended = co_await std::move(end_call); !ended) co_return std::unexpected(std::move(ended.error()));
  // The row has ended whatever the service answers; it learns of it at its own expiry otherwise.
  auto cancel_call = core::ds_cancel_transfer(state, transfer_id);
  (void)co_await std::move(cancel_call);
  auto report_call = report_progress(std::move(state), std::move(transfer_id), std::move(sink));
  co_return co_await std::move(report_call);
}

asio::awaitable<CoreResult<TransferView>> pause_transfer(std::shared_ptr<core::AppState> state,
                                                         std::string transfer_id, ProgressSink sink) {
  {
    // The inner block frees the database lock before report_progress, which locks the same slot to
    // load the row; keeping it would leave this coroutine waiting on itself.
    auto& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(no_database());
    if (auto paused = set_transfer_state(*slot.connection, transfer_id, true); !paused) {
      co_return std::unexpected(std::move(paused.error()));
    }
  }
  auto report_call = report_progress(std::move(state), std::move(transfer_id), std::move(sink));
  co_return co_await std::move(report_call);
}

asio::awaitable<CoreResult<TransferView>> run_transfer(std::shared_ptr<core::AppState> state, std::string transfer_id,
                                                       ProgressSink sink) {
  auto identity_call = current_user_and_device(state);
  auto identity = co_await std::move(identity_call);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  auto [user_id, device_id] = std::move(*identity);

  // Claimed before the row is loaded, so a run that has just ended the transfer and let go is seen
  // here as ended, and the work isn't started again.
  auto claim = claim_run(state, device_id, transfer_id);
  // Losing the claim isn't an error: this caller's sink is fed from the owner's row changes, and
  // it gets a view back once the owner is done.
  if (!claim) {
    auto follow_call = follow_owner(state, device_id, transfer_id, std::move(sink));
    co_return co_await std::move(follow_call);
  }
  // The claim is let go when this frame ends, on every path (an abandoned run included).
  auto load_call = load_transfer_row(state, transfer_id);
  auto row = co_await std::move(load_call);
  if (!row) co_return std::unexpected(std::move(row.error()));
  // A transfer that has already ended is reported once and returned as a success without starting
  // either role.
  if (!is_open_state(row->state)) {
    auto report_call = report_progress(state, transfer_id, std::move(sink));
    co_return co_await std::move(report_call);
  }
  // Copied out first, because the next statement destroys the loaded row.
  const TransferRole role = row->role;
  row = std::unexpected(CoreError::message("released"));  // each role reloads the row; its secrets go now
  if (role == TransferRole::dst) {
    auto destination_call = run_destination(state, std::move(user_id), std::move(device_id), std::move(transfer_id),
                                            std::move(sink));
    // Awaited inside this frame, not handed off, so the claim stays held until the role's run has
    // finished.
    co_return co_await std::move(destination_call);
  }
  auto source_call =
      run_source(state, std::move(user_id), std::move(device_id), std::move(transfer_id), std::move(sink));
  co_return co_await std::move(source_call);
}

asio::awaitable<void> background_run(std::shared_ptr<core::AppState> state, std::string transfer_id) {
  // transfer_id is copied into the call because the log line below still needs it.
  auto run_call = run_transfer(state, transfer_id, ignoring_sink());
  auto result = co_await std::move(run_call);
  if (!result) core::diag_logf("[history-transfer] background run {}: {}", transfer_id, result.error().display());
}

void spawn_background_run(const std::shared_ptr<core::AppState>& state, std::string transfer_id) {
  // The lambda itself isn't a coroutine; background_run takes its parameters by value, so the
  // running coroutine owns its copies. Spawning a transfer that is already claimed starts no
  // second worker, as that run only follows the owner.
  state->spawn([state, transfer_id = std::move(transfer_id)]() { return background_run(state, transfer_id); });
}

}  // namespace venlox::engine::history_transfer
